#pragma once
// Text arguments of the bound functions. A str is taken as UTF-8; one holding a lone surrogate
// (os.fsdecode's form of a byte that is not UTF-8) cannot be, and gets the interpreter's own
// UnicodeEncodeError rather than the binding layer's cast failure. bytes are taken as they are.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>

namespace pf {

namespace py = pybind11;

// str or bytes as bytes; UnicodeEncodeError for a str that is not UTF-8, the binding layer's
// cast error for anything else.
std::string text_of(py::handle v);
// As text_of, but nothing (and no error set) for a str that is not UTF-8.
std::optional<std::string> encodable_text(py::handle v);

// A function parameter that converts as text_of does.
struct Text {
    std::string s;
    operator const std::string&() const { return s; }
};

}  // namespace pf

namespace pybind11::detail {

template <>
struct type_caster<pf::Text> {
    PYBIND11_TYPE_CASTER(pf::Text, const_name("str"));
    bool load(handle src, bool) {
        if (!PyUnicode_Check(src.ptr()) && !PyBytes_Check(src.ptr())) return false;
        value.s = pf::text_of(src);  // raises the interpreter's UnicodeEncodeError
        return true;
    }
    // Arguments only: results go back as the interpreter's own str or bytes.
};

}  // namespace pybind11::detail
