// The class aaPanel calls, one method per request. Only the six methods are public: aaPanel calls
// any public attribute by name from a request, so every helper stays a module function.
#include "binding/py_block.h"
#include "pf_api/api.h"

namespace pf::api {
namespace {

struct Api {};

// The whole body inside one handler: every ordinary exception becomes the failure reply with its
// text; KeyboardInterrupt, SystemExit and the like pass.
py::object answer(py::object (*body)(py::object), py::object get) {
    try {
        return call_as_python([&] { return body(get); });
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return err(e.value());
    }
}

// Live usage of every isolated website, over one second; the state is read without the lock.
py::object usage_body(py::object) {
    return ok(pf_core::usage(pf_common::sites_of(pf_common::load_state()), 1.0));
}

// The end of the action log as one text; nothing on this path raises.
py::object get_log(Api&, py::object) {
    return ok(py::str("").attr("join")(pf_common::tail_log(200)));
}

template <py::object (*Body)(py::object)>
py::object handled(Api&, py::object get) {
    return answer(Body, std::move(get));
}

}  // namespace

void register_api_class(py::module_& m) {
    py::class_<Api>(m, "Api", "The plugin's methods; each takes the request arguments and returns a reply.")
        .def(py::init([] {
                 pf_common::ensure_dirs();
                 return Api{};
             }),
             "Create the data folders; a folder that cannot be made raises its file error.")
        .def("get_info", &handled<get_info_body>, "Every aaPanel website with its state, and the server.",
             py::arg("get"))
        .def("usage", &handled<usage_body>, "Live usage of every isolated website.", py::arg("get"))
        .def("get_log", &get_log, "The last 200 lines of the action log.", py::arg("get"))
        .def("isolate", &handled<isolate_body>, "Isolate the website of the request's id.", py::arg("get"))
        .def("unisolate", &handled<unisolate_body>, "Put the website back on aaPanel's shared PHP pool.",
             py::arg("get"))
        .def("set_limits", &handled<set_limits_body>, "Give an isolated website new limits.", py::arg("get"));
}

}  // namespace pf::api
