#pragma once
#include <pybind11/pybind11.h>

#include <functional>
#include <string>

#include "binding/module_ref.h"

namespace pf::api {

namespace py = pybind11;

// pf_common (`C`) and pf_core (`K`), bound when this module was loaded; looked up at call time.
extern ModuleRef C;
extern ModuleRef K;
// pf_api itself: the methods reach the module's helpers through it at call time.
extern ModuleRef self;

void register_reply(py::module_& m);
void register_request_args(py::module_& m);
void register_server_facts(py::module_& m);
void register_api_class(py::module_& m);

// The two reply forms, built by the module's `_ok` and `_err` as they are at call time.
py::object ok(py::object data = py::none(), py::object msg = py::str("ok"));
py::object err(py::object msg);

// The site id of the request's "id" (0 when absent), as the interpreter's int() reads it.
py::object site_id_of(py::handle get);
// The state document's key of a site id: its decimal text.
std::string site_key(py::handle site_id);

// The method bodies; each runs inside the handler that turns exceptions into failure replies.
py::object get_info_body(py::object get);
py::object isolate_body(py::object get);
py::object unisolate_body(py::object get);
py::object set_limits_body(py::object get);

}  // namespace pf::api
