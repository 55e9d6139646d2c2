#pragma once
#include <pybind11/pybind11.h>

namespace pf {

// The one place the project's errors (system/errors.h) become the interpreter's exceptions. The
// binding layer raises an interpreter error itself only where the interpreter raised it (a failed
// call, its own decoder), and never turns one back into a project error.
// Translates for every function registered on `m`. Call once per module, before the functions
// are registered.
void register_error_adapter(pybind11::module_& m);

}  // namespace pf
