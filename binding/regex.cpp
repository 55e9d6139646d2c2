#include "binding/regex.h"

#include <pybind11/pybind11.h>

#include "binding/module_ref.h"

namespace pf {
namespace py = pybind11;
namespace {

// The compiled pattern for (pattern text, flags), from a cache that lives as long as the
// process: it is never destroyed, since the interpreter may be gone by the time statics are.
py::object compiled(const std::string& pattern, RegexFlags flags) {
    static PyObject* cache = PyDict_New();
    if (!cache) throw py::error_already_set();
    py::tuple key = py::make_tuple(py::str(pattern), int(flags));
    if (PyObject* hit = PyDict_GetItemWithError(cache, key.ptr())) return py::reinterpret_borrow<py::object>(hit);
    if (PyErr_Occurred()) throw py::error_already_set();
    StdModule& re = stdlib::re;
    py::object code = flags == RegexFlags::Multiline ? re.attr("compile")(pattern, re.attr("MULTILINE"))
                                                     : re.attr("compile")(pattern);
    if (PyDict_SetItem(cache, key.ptr(), code.ptr()) != 0) throw py::error_already_set();
    return code;
}

py::str text_object(std::string_view text) {
    PyObject* s = PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "strict");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// The byte offset in UTF-8 `text` of code point `index`.
size_t byte_offset(std::string_view text, Py_ssize_t index) {
    size_t at = 0;
    for (; index > 0 && at < text.size(); --index)
        for (++at; at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;) ++at;
    return at;
}

}  // namespace

std::optional<std::string> RegexMatch::group(std::string_view text, size_t i) const {
    if (i >= spans.size() || spans[i].first == std::string::npos) return std::nullopt;
    return std::string(text.substr(spans[i].first, spans[i].second - spans[i].first));
}

std::optional<RegexMatch> Regex::search(std::string_view text) const {
    py::str s = text_object(text);
    py::object m = compiled(pattern_, flags_).attr("search")(s);
    if (m.is_none()) return std::nullopt;
    const bool ascii = PyUnicode_IS_ASCII(s.ptr());
    const size_t groups = m.attr("re").attr("groups").cast<size_t>();
    RegexMatch out;
    for (size_t i = 0; i <= groups; ++i) {
        py::tuple span = m.attr("span")(i);
        Py_ssize_t a = span[0].cast<Py_ssize_t>(), b = span[1].cast<Py_ssize_t>();
        if (a < 0) out.spans.emplace_back(std::string::npos, std::string::npos);
        else if (ascii) out.spans.emplace_back(size_t(a), size_t(b));
        else out.spans.emplace_back(byte_offset(text, a), byte_offset(text, b));
    }
    return out;
}

std::pair<std::string, size_t> Regex::replace_all(std::string_view text, std::string_view literal) const {
    // A callable replacement is taken as is, with no template escapes to read.
    py::str replacement = text_object(literal);
    py::cpp_function same([replacement](py::handle) { return replacement; });
    py::tuple result = compiled(pattern_, flags_).attr("subn")(same, text_object(text));
    return {result[0].cast<std::string>(), result[1].cast<size_t>()};
}

}  // namespace pf
