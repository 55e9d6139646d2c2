/*
 * Wraps the interpreter's own conversions through the C API, turning each failure into a pending
 * Python error thrown as py::error_already_set. The text helpers pass UTF-8 std::string in and
 * out, with the interpreter deciding what decodes, splits or strips.
 */
#include "binding/interp.h"
#include "binding/module_ref.h"
#include "binding/text_arg.h"
#include "system/file_io.h"

namespace pf {

py::int_ py_int(py::handle x) {
    PyObject* r = PyNumber_Long(x.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(r);
}

long long py_int64(py::handle x) {
    py::int_ v = py_int(x);
    long long r = PyLong_AsLongLong(v.ptr());
    // A result of -1 is also a valid integer, so only a pending error tells a failed conversion
    // apart.
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

double py_float(py::handle x) {
    PyObject* r = PyNumber_Float(x.ptr());
    if (!r) throw py::error_already_set();
    double d = PyFloat_AsDouble(r);
    // The double is copied out before the temporary float object's reference is dropped.
    Py_DECREF(r);
    return d;
}

double py_round(double x, int ndigits) {
    py::object r = stdlib::builtins.attr("round")(x, ndigits);
    return r.cast<double>();
}

std::string py_str(py::handle x) {
    return text_of(py::str(x));
}

bool py_truth(py::handle x) {
    int r = PyObject_IsTrue(x.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

double py_seconds(py::handle x) {
    double d = PyFloat_AsDouble(x.ptr());
    // Unlike float(x), this never parses text, so a str raises TypeError; -1.0 is a valid number,
    // hence the PyErr_Occurred check.
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

std::string py_realpath(py::handle path) {
    return text_of(stdlib::os_path.attr("realpath")(path));
}

std::string decode_utf8(std::string_view bytes) {
    PyObject* s = PyUnicode_DecodeUTF8(bytes.data(), Py_ssize_t(bytes.size()), "strict");
    if (!s) throw py::error_already_set();
    // The decoded object only proves the bytes are valid UTF-8; the input bytes are returned
    // unchanged.
    Py_DECREF(s);
    return std::string(bytes);
}

std::string decode_text(std::string_view bytes) {
    // Validation runs first, so invalid UTF-8 raises before any newline translation; then
    // "a\r\nb\rc" becomes "a\nb\nc".
    decode_utf8(bytes);
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
        char c = bytes[i];
        if (c == '\r') {
            out.push_back('\n');
            // A CR followed by LF yields one LF, so the LF is skipped.
            if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string read_text_file(const std::string& path) {
    return decode_text(read_file(path));
}

std::vector<std::string> splitlines(const std::string& text, bool keepends) {
    py::list parts = py::str(text).attr("splitlines")(keepends);
    std::vector<std::string> out;
    out.reserve(parts.size());
    for (auto p : parts) out.push_back(p.cast<std::string>());
    return out;
}

std::string strip_ws(const std::string& text) {
    return py::str(text).attr("strip")().cast<std::string>();
}

}  // namespace pf
