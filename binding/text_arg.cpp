/*
 * Turns a str or bytes argument into UTF-8 bytes, with the interpreter's encoder deciding which
 * str values fail.
 */
#include "binding/text_arg.h"

namespace pf {

std::string text_of(py::handle v) {
    if (PyUnicode_Check(v.ptr())) {
        Py_ssize_t n = 0;
        const char* p = PyUnicode_AsUTF8AndSize(v.ptr(), &n);
        if (!p) throw py::error_already_set();
        return std::string(p, size_t(n));
    }
    // Anything that is not a str goes through pybind11's cast, which takes bytes as they are.
    return v.cast<std::string>();
}

std::optional<std::string> encodable_text(py::handle v) {
    if (PyUnicode_Check(v.ptr())) {
        Py_ssize_t n = 0;
        const char* p = PyUnicode_AsUTF8AndSize(v.ptr(), &n);
        if (!p) {
            // The encode error is cleared so the caller gets an empty result with no pending
            // exception.
            PyErr_Clear();
            return std::nullopt;
        }
        return std::string(p, size_t(n));
    }
    return v.cast<std::string>();
}

}  // namespace pf
