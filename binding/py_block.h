#pragma once
// Blocks of C++ that must behave like the interpreter's own statements around them: a with-block
// over a context manager, and a body whose C++ errors arrive as the exceptions they map to.
// Both need the interpreter lock.
#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <string>

namespace pf {

// Run `body` behind the interpreter's call boundary: a C++ error it throws (system/errors.h, a
// pybind11 error) comes out as the Python exception the module's adapter makes of it, so a caller
// can test and render every failure as the interpreter would.
pybind11::object call_as_python(const std::function<pybind11::object()>& body);

// Run `step` behind the call boundary. When it raises an ordinary exception (the interpreter's
// Exception and what derives from it, the core's errors included) return str() of it; with no error
// return nothing. Anything else (KeyboardInterrupt, SystemExit) passes on.
std::optional<std::string> failure_of(const std::function<void()>& step);

// `with manager: body()`: __enter__ first; __exit__ on every way out, given the exception's type,
// value and traceback when the body raised, which then passes on unless __exit__ answers true.
void with_block(pybind11::handle manager, const std::function<void()>& body);

}  // namespace pf
