// The reply envelope every method answers aaPanel with: a new mapping each time, its keys in the
// order status, msg, data.
#include "pf_api/api.h"

namespace pf::api {
namespace {

py::dict ok_reply(py::object data, py::object msg) {
    py::dict reply;
    reply["status"] = true;
    reply["msg"] = msg;
    reply["data"] = data;
    return reply;
}

// A text is taken as it is; anything else, an exception above all, as str() renders it.
py::dict err_reply(py::object msg) {
    py::dict reply;
    reply["status"] = false;
    reply["msg"] = PyUnicode_Check(msg.ptr()) ? msg : py::str(msg);
    return reply;
}

}  // namespace

void register_reply(py::module_& m) {
    m.def("_ok", &ok_reply, "The success reply: status True, msg, data.", py::arg("data") = py::none(),
          py::arg("msg") = "ok");
    m.def("_err", &err_reply, "The failure reply: status False and msg, the text of a message or exception.",
          py::arg("msg"));
}

}  // namespace pf::api
