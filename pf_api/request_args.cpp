// The request arguments aaPanel passes to every method: its attribute-style object, or a plain
// mapping. Values pass on unconverted; the method that reads one converts it.
#include "binding/fallback.h"
#include "binding/interp.h"
#include "pf_api/api.h"

namespace pf::api {
namespace {

const char* const kLimitKeys[] = {"cpu", "memory", "tasks", "workers"};

// Any ordinary failure of a read counts as an absent argument; KeyboardInterrupt and the like pass.
template <typename Read>
py::object read_or_none(Read read) {
    return or_value(read, py::none());
}

// The attribute first, then the lookup operation; a null from either counts as absent.
py::object arg(py::object get, py::object name, py::object fallback) {
    py::object value = read_or_none([&] { return py::getattr(get, name); });
    if (!value.is_none()) return value;
    py::object looked_up = read_or_none([&] { return py::getattr(get, "get")(name, fallback); });
    return looked_up.is_none() ? fallback : looked_up;
}

py::object limits_from(py::object get, py::object base) {
    py::dict raw;
    for (const char* key : kLimitKeys) raw[key] = pf_api::arg(get, key, py::none());
    return pf_core::clean_limits(raw, base);
}

}  // namespace

void register_request_args(py::module_& m) {
    m.def("_arg", &arg, "One request argument as the panel passed it, or default when absent.", py::arg("get"),
          py::arg("name"), py::arg("default") = "");
    m.def("_limits_from", &limits_from, "The limits record of the request's limit arguments over base.",
          py::arg("get"), py::arg("base") = py::none());
}

}  // namespace pf::api
