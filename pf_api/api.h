#pragma once
#include <pybind11/pybind11.h>

#include <functional>
#include <string>

#include "binding/module_ref.h"
#include "pf_common/door.h"
#include "pf_core/door.h"

// The door to pf_api's own helpers, looked up on the module when called (as for the other modules).
namespace pf::pf_api {

namespace py = pybind11;

inline ModuleRef ref;

// The two reply forms, built by the module's `_ok` and `_err` as they are at call time.
inline py::object ok(py::handle data = py::none(), py::handle msg = py::str("ok")) { return ref.attr("_ok")(data, msg); }
inline py::object err(py::handle msg) { return ref.attr("_err")(msg); }
inline py::object arg(py::handle get, const char* name, py::handle fallback) {
    return ref.attr("_arg")(get, name, fallback);
}
inline py::object limits_from(py::handle get) { return ref.attr("_limits_from")(get); }
inline py::object limits_from(py::handle get, py::handle base) { return ref.attr("_limits_from")(get, base); }
inline py::object cores() { return ref.attr("_cores")(); }
inline py::object mem_mb() { return ref.attr("_mem_mb")(); }
inline py::object cgroup_info() { return ref.attr("_cgroup_info")(); }

}  // namespace pf::pf_api

namespace pf::api {

namespace py = pybind11;


void register_reply(py::module_& m);
void register_request_args(py::module_& m);
void register_server_facts(py::module_& m);
void register_api_class(py::module_& m);

using pf_api::err;
using pf_api::ok;

// The site id of the request's "id" (0 when absent), as the interpreter's int() reads it.
inline pf_core::SiteId site_id_of(py::handle get) { return pf_core::SiteId(pf_api::arg(get, "id", py::int_(0))); }

// The method bodies; each runs inside the handler that turns exceptions into failure replies.
py::object get_info_body(py::object get);
py::object isolate_body(py::object get);
py::object unisolate_body(py::object get);
py::object set_limits_body(py::object get);

}  // namespace pf::api
