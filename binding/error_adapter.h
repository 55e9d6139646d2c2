#pragma once
#include <pybind11/pybind11.h>

namespace pf {

// Turn the core's error types (system/errors.h) into the interpreter's own exceptions for every
// function registered on `m`. Call once per module, before the functions are registered.
void register_error_adapter(pybind11::module_& m);

}  // namespace pf
