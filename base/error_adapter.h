#pragma once
#include <pybind11/pybind11.h>

#include <exception>

namespace pf {

// Turn the core's error types (base/errors.h) into the interpreter's own exceptions for every
// function registered on `m`. Call once per module, before the functions are registered.
void register_error_adapter(pybind11::module_& m);

// Rethrow `p` as the interpreter sees it: the core's error types and pybind11's own become the
// current Python error and pybind11::error_already_set is thrown; anything else passes on as it
// is. For code that must treat every ordinary exception alike, whichever side raised it.
[[noreturn]] void rethrow_as_python(std::exception_ptr p);

}  // namespace pf
