#include "binding/py_block.h"

#include "binding/interp.h"

namespace pf {

py::object call_as_python(const std::function<py::object()>& body) {
    // The function is created in the calling module, so its error adapter translates.
    py::cpp_function fn([&body]() { return body(); });
    return fn();
}

std::optional<std::string> failure_of(const std::function<void()>& step) {
    try {
        call_as_python([&step]() {
            step();
            return py::object(py::none());
        });
        return std::nullopt;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py_str(e.value());
    }
}

void with_block(py::handle manager, const std::function<void()>& body) {
    py::object exit = manager.attr("__exit__");
    manager.attr("__enter__")();
    try {
        call_as_python([&body]() {
            body();
            return py::object(py::none());
        });
    } catch (py::error_already_set& e) {
        // An exception raised straight from C++ has no traceback yet.
        py::object trace = e.trace() ? py::object(e.trace()) : py::object(py::none());
        if (!py_truth(exit(e.type(), e.value(), trace))) throw;
        return;
    }
    exit(py::none(), py::none(), py::none());
}

}  // namespace pf
