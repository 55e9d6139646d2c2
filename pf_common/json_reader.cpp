// Reading a JSON file with the interpreter's json.loads. Any error gives the default.
#include <string>

#include "system/errors.h"
#include "system/file_io.h"
#include "binding/fallback.h"
#include "pf_common/common.h"

namespace pf::common {
namespace {

py::object read_json_file(py::handle path) {
    std::string name = stdlib::os.attr("fsencode")(path).cast<std::string>();
    if (name.find('\0') != std::string::npos) throw ValueError("embedded null byte");
    std::string bytes;
    {
        py::gil_scoped_release unlocked;
        bytes = read_file(name);
    }
    // Decoded here, strictly: json.loads given bytes would also take UTF-16 and UTF-32, drop a
    // byte-order mark and let encoded surrogates through.
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), Py_ssize_t(bytes.size()), "strict");
    if (!text) throw py::error_already_set();
    return stdlib::json.attr("loads")(py::reinterpret_steal<py::str>(text));
}

// Never fails: a missing or unreadable file, text that does not decode or is not exactly one JSON
// value (nesting too deep included) all give `default`. Only interrupts and exits (not Exception
// subclasses) pass through.
py::object read_json(py::handle path, py::object fallback) {
    return or_value([&] { return read_json_file(path); }, fallback);
}

}  // namespace

void register_json_reader(py::module_& m) {
    m.def("read_json", &read_json, "The JSON value in the file at path, or default on any error.", py::arg("path"),
          py::arg("default") = py::none());
}

}  // namespace pf::common
