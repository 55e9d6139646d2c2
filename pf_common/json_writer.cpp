// JSON text as the interpreter's json.dump(data, f, indent=1, default=str) writes it: one blank
// per level, members in mapping order, pure ASCII with \uXXXX escapes, any value without a JSON
// form written as its str(). The text is built whole before the file is touched.
#include <sys/stat.h>

#include <string>
#include <unordered_set>

#include "base/errors.h"
#include "base/file_io.h"
#include "base/interp.h"
#include "pf_common/common.h"

namespace pf::common {
namespace {

constexpr char kHex[] = "0123456789abcdef";

py::object steal_or_throw(PyObject* o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// Keeps the interpreter's recursion limit in force, so deep nesting is a RecursionError and
// never a blown C stack.
class RecursionGuard {
public:
    RecursionGuard() {
        if (Py_EnterRecursiveCall(" while encoding a JSON object")) throw py::error_already_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

class JsonWriter {
public:
    std::string text;

    void value(py::handle o, int level) {
        PyObject* p = o.ptr();
        if (PyUnicode_Check(p)) {
            string(p);
        } else if (scalar(p)) {
        } else if (PyList_Check(p) || PyTuple_Check(p)) {
            array(o, level);
        } else if (PyDict_Check(p)) {
            object(o, level);
        } else {
            string(steal_or_throw(PyObject_Str(p)).ptr());  // default=str
        }
    }

private:
    std::unordered_set<PyObject*> open_containers_;  // the path from the top, to find cycles

    // None, booleans, integers and floats; false for anything else.
    bool scalar(PyObject* p) {
        if (p == Py_None) {
            text += "null";
        } else if (p == Py_True) {
            text += "true";
        } else if (p == Py_False) {
            text += "false";
        } else if (PyLong_Check(p)) {
            // int.__repr__ also for subclasses such as IntEnum, as the interpreter's encoder does
            text += py::str(steal_or_throw(PyLong_Type.tp_repr(p))).cast<std::string>();
        } else if (PyFloat_Check(p)) {
            text += float_text(p);
        } else {
            return false;
        }
        return true;
    }

    static std::string float_text(PyObject* p) {
        double d = PyFloat_AS_DOUBLE(p);
        if (d != d) return "NaN";
        if (d == Py_HUGE_VAL) return "Infinity";
        if (d == -Py_HUGE_VAL) return "-Infinity";
        return py::str(steal_or_throw(PyFloat_Type.tp_repr(p))).cast<std::string>();
    }

    // Reads the code points themselves, so lone surrogates are escaped rather than refused.
    void string(PyObject* s) {
#if PY_VERSION_HEX < 0x030C0000
        if (PyUnicode_READY(s) < 0) throw py::error_already_set();
#endif
        const int kind = PyUnicode_KIND(s);
        const void* data = PyUnicode_DATA(s);
        const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        text += '"';
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_UCS4 c = PyUnicode_READ(kind, data, i);
            if (c >= ' ' && c <= '~' && c != '\\' && c != '"') {
                text += char(c);
                continue;
            }
            switch (c) {
            case '\\': text += "\\\\"; break;
            case '"': text += "\\\""; break;
            case '\b': text += "\\b"; break;
            case '\f': text += "\\f"; break;
            case '\n': text += "\\n"; break;
            case '\r': text += "\\r"; break;
            case '\t': text += "\\t"; break;
            default:
                if (c >= 0x10000) {
                    Py_UCS4 v = c - 0x10000;
                    unit(0xD800 | (v >> 10));
                    unit(0xDC00 | (v & 0x3FF));
                } else {
                    unit(c);
                }
            }
        }
        text += '"';
    }

    void unit(Py_UCS4 u) {
        text += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) text += kHex[(u >> shift) & 0xF];
    }

    void newline(int level) {
        text += '\n';
        text.append(size_t(level), ' ');
    }

    // An empty container as "[]" or "{}"; otherwise `members` writes each member after calling
    // next(), which starts its line one level deeper. A container met again inside itself is a cycle.
    template <class Members>
    void container(py::handle o, int level, const char (&brackets)[3], Members members) {
        int empty = PyObject_Not(o.ptr());
        if (empty < 0) throw py::error_already_set();
        if (empty) {
            text += brackets;
            return;
        }
        RecursionGuard depth;
        if (!open_containers_.insert(o.ptr()).second) throw ValueError("Circular reference detected");
        text += brackets[0];
        bool first = true;
        members([&] {
            if (!first) text += ',';
            first = false;
            newline(level + 1);
        });
        newline(level);
        text += brackets[1];
        open_containers_.erase(o.ptr());
    }

    void array(py::handle o, int level) {
        container(o, level, "[]", [&](auto next) {
            for (py::handle item : py::iter(o)) {
                next();
                value(item, level + 1);
            }
        });
    }

    void object(py::handle o, int level) {
        container(o, level, "{}", [&](auto next) {
            for (py::handle item : py::iter(o.attr("items")())) {
                py::tuple pair = py::reinterpret_steal<py::tuple>(steal_or_throw(PySequence_Tuple(item.ptr())).release());
                if (pair.size() > 2) throw ValueError("too many values to unpack (expected 2)");
                if (pair.size() < 2)
                    throw ValueError("not enough values to unpack (expected 2, got " + std::to_string(pair.size()) + ")");
                std::string key = key_text(pair[0]);
                next();
                text += key;
                text += ": ";
                value(pair[1], level + 1);
            }
        });
    }

    // A key as a JSON string: text as it is; numbers, booleans and None as their JSON text.
    std::string key_text(py::handle key) {
        PyObject* p = key.ptr();
        JsonWriter part;
        if (PyUnicode_Check(p)) {
            part.string(p);
            return part.text;
        }
        if (PyFloat_Check(p)) {
            part.text = float_text(p);
        } else if (p == Py_None || p == Py_True || p == Py_False || PyLong_Check(p)) {
            part.scalar(p);
        } else {
            std::string kind = py::str(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(p))).attr("__name__"));
            throw TypeError("keys must be str, int, float, bool or None, not " + kind);
        }
        return '"' + part.text + '"';
    }
};

std::string json_text(py::handle data) {
    JsonWriter w;
    w.value(data, 0);
    return w.text;
}

void write_json(const std::string& path, py::handle data, py::handle secret) {
    if (path.find('\0') != std::string::npos) throw ValueError("embedded null byte");
    WholeFileWrite how;
    if (py_truth(secret)) how.mode = 0600;
    std::string text = json_text(data);
    py::gil_scoped_release unlocked;
    write_file_replacing(path, text, how);
}

}  // namespace

void register_json_writer(py::module_& m) {
    m.def("write_json", &write_json, "Write data as JSON to path through path + '.tmp'; secret gives mode 0600.",
          py::arg("path"), py::arg("data"), py::arg("secret") = false);
}

}  // namespace pf::common
