// Reading a JSON file as the interpreter's json.load reads it: exactly one value with white-space
// around it; objects keep first-appearance order and the last value of a repeated key; integers
// of any size; NaN, Infinity and -Infinity; lone surrogate escapes kept. Any error gives the default.
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/file_io.h"
#include "pf_common/common.h"

namespace pf::common {
namespace {

struct BadJson {};

py::object steal_or_throw(PyObject* o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// Walks the decoded text by code point, as the interpreter's own scanner does.
class JsonParser {
public:
    explicit JsonParser(py::handle text) : text_(text) {
#if PY_VERSION_HEX < 0x030C0000
        if (PyUnicode_READY(text.ptr()) < 0) throw py::error_already_set();
#endif
        kind_ = PyUnicode_KIND(text.ptr());
        data_ = PyUnicode_DATA(text.ptr());
        len_ = PyUnicode_GET_LENGTH(text.ptr());
    }

    py::object document() {
        skip_ws();
        py::object v = value();
        skip_ws();
        if (pos_ != len_) throw BadJson{};
        return v;
    }

private:
    py::handle text_;
    int kind_;
    const void* data_;
    Py_ssize_t len_;
    Py_ssize_t pos_ = 0;

    // Past the end reads as NUL, which no comparison below accepts.
    Py_UCS4 at(Py_ssize_t i) const { return i < len_ ? PyUnicode_READ(kind_, data_, i) : 0; }
    static bool is_digit(Py_UCS4 c) { return c >= '0' && c <= '9'; }

    void skip_ws() {
        while (pos_ < len_) {
            Py_UCS4 c = at(pos_);
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }

    void expect(Py_UCS4 c) {
        if (at(pos_) != c) throw BadJson{};
        ++pos_;
    }

    bool word(const char* w) {
        Py_ssize_t i = 0;
        for (; w[i]; ++i)
            if (pos_ + i >= len_ || at(pos_ + i) != Py_UCS4(w[i])) return false;
        pos_ += i;
        return true;
    }

    py::object value() {
        if (pos_ >= len_) throw BadJson{};
        switch (at(pos_)) {
        case '"': return string();
        case '{': return object();
        case '[': return array();
        }
        if (word("null")) return py::none();
        if (word("true")) return py::bool_(true);
        if (word("false")) return py::bool_(false);
        if (word("NaN")) return py::float_(Py_NAN);
        if (word("Infinity")) return py::float_(Py_HUGE_VAL);
        if (word("-Infinity")) return py::float_(-Py_HUGE_VAL);
        return number();
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)? in ASCII digits; the interpreter's int()
    // and float() make the value.
    py::object number() {
        const Py_ssize_t start = pos_;
        if (at(pos_) == '-') ++pos_;
        if (at(pos_) == '0') {
            ++pos_;
        } else if (is_digit(at(pos_))) {
            while (is_digit(at(pos_))) ++pos_;
        } else {
            throw BadJson{};
        }
        bool is_float = false;
        if (at(pos_) == '.' && is_digit(at(pos_ + 1))) {
            is_float = true;
            pos_ += 2;
            while (is_digit(at(pos_))) ++pos_;
        }
        if (at(pos_) == 'e' || at(pos_) == 'E') {
            Py_ssize_t e = pos_ + 1;
            if (at(e) == '+' || at(e) == '-') ++e;
            if (is_digit(at(e))) {
                is_float = true;
                while (is_digit(at(e))) ++e;
                pos_ = e;
            }
        }
        std::string digits;
        for (Py_ssize_t i = start; i < pos_; ++i) digits += char(at(i));
        if (is_float) return steal_or_throw(PyFloat_FromString(py::str(digits).ptr()));
        return steal_or_throw(PyLong_FromString(digits.c_str(), nullptr, 10));
    }

    int hex4(Py_ssize_t i) const {
        if (i + 4 > len_) return -1;
        int v = 0;
        for (Py_ssize_t k = i; k < i + 4; ++k) {
            Py_UCS4 c = at(k);
            int d = is_digit(c) ? int(c - '0') : (c >= 'a' && c <= 'f') ? int(c - 'a' + 10)
                                               : (c >= 'A' && c <= 'F') ? int(c - 'A' + 10) : -1;
            if (d < 0) return -1;
            v = v * 16 + d;
        }
        return v;
    }

    // Control characters are refused (strict mode); escapes as JSON defines them, where a high
    // surrogate joins a following low one and either alone stays as it is.
    py::object string() {
        ++pos_;
        const Py_ssize_t start = pos_;
        while (pos_ < len_ && at(pos_) != '"' && at(pos_) != '\\' && at(pos_) >= 0x20) ++pos_;
        if (at(pos_) == '"') {
            ++pos_;
            return steal_or_throw(PyUnicode_Substring(text_.ptr(), start, pos_ - 1));
        }
        std::vector<Py_UCS4> chars;
        for (Py_ssize_t i = start; i < pos_; ++i) chars.push_back(at(i));
        for (;;) {
            if (pos_ >= len_) throw BadJson{};
            Py_UCS4 c = at(pos_++);
            if (c == '"') break;
            if (c < 0x20) throw BadJson{};
            if (c != '\\') {
                chars.push_back(c);
                continue;
            }
            if (pos_ >= len_) throw BadJson{};
            switch (at(pos_++)) {
            case '"': chars.push_back('"'); break;
            case '\\': chars.push_back('\\'); break;
            case '/': chars.push_back('/'); break;
            case 'b': chars.push_back('\b'); break;
            case 'f': chars.push_back('\f'); break;
            case 'n': chars.push_back('\n'); break;
            case 'r': chars.push_back('\r'); break;
            case 't': chars.push_back('\t'); break;
            case 'u': chars.push_back(escaped_unit()); break;
            default: throw BadJson{};
            }
        }
        return steal_or_throw(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars.data(), Py_ssize_t(chars.size())));
    }

    Py_UCS4 escaped_unit() {
        int u = hex4(pos_);
        if (u < 0) throw BadJson{};
        pos_ += 4;
        if (u >= 0xD800 && u <= 0xDBFF && at(pos_) == '\\' && at(pos_ + 1) == 'u') {
            int low = hex4(pos_ + 2);
            if (low < 0) throw BadJson{};
            if (low >= 0xDC00 && low <= 0xDFFF) {
                pos_ += 6;
                return 0x10000 + ((Py_UCS4(u) - 0xD800) << 10) + (Py_UCS4(low) - 0xDC00);
            }
        }
        return Py_UCS4(u);
    }

    // Keeps the interpreter's recursion limit in force for deeply nested text.
    struct Depth {
        Depth() {
            if (Py_EnterRecursiveCall(" while decoding a JSON document")) throw py::error_already_set();
        }
        ~Depth() { Py_LeaveRecursiveCall(); }
    };

    py::object array() {
        Depth depth;
        ++pos_;
        py::list items;
        skip_ws();
        if (at(pos_) == ']') {
            ++pos_;
            return std::move(items);
        }
        for (;;) {
            skip_ws();
            items.append(value());
            skip_ws();
            if (at(pos_) == ']') break;
            expect(',');
        }
        ++pos_;
        return std::move(items);
    }

    py::object object() {
        Depth depth;
        ++pos_;
        py::dict members;
        skip_ws();
        if (at(pos_) == '}') {
            ++pos_;
            return std::move(members);
        }
        for (;;) {
            skip_ws();
            if (at(pos_) != '"') throw BadJson{};
            py::object key = string();
            skip_ws();
            expect(':');
            skip_ws();
            py::object v = value();
            if (PyDict_SetItem(members.ptr(), key.ptr(), v.ptr()) != 0) throw py::error_already_set();
            skip_ws();
            if (at(pos_) == '}') break;
            expect(',');
        }
        ++pos_;
        return std::move(members);
    }
};

py::object read_json_file(py::handle path) {
    std::string name = py::module_::import("os").attr("fsencode")(path).cast<std::string>();
    if (name.find('\0') != std::string::npos) throw ValueError("embedded null byte");
    std::string bytes;
    {
        py::gil_scoped_release unlocked;
        bytes = read_file(name);
    }
    py::object text = steal_or_throw(PyUnicode_DecodeUTF8(bytes.data(), Py_ssize_t(bytes.size()), "strict"));
    return JsonParser(text).document();
}

// Never fails: a missing or unreadable file, text that does not decode or is not exactly one JSON
// value all give `default`. Only interrupts and exits (not Exception subclasses) pass through.
py::object read_json(py::handle path, py::object fallback) {
    try {
        return read_json_file(path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    } catch (BadJson&) {
    } catch (std::exception&) {
    }
    return fallback;
}

}  // namespace

void register_json_reader(py::module_& m) {
    m.def("read_json", &read_json, "The JSON value in the file at path, or default on any error.", py::arg("path"),
          py::arg("default") = py::none());
}

}  // namespace pf::common
