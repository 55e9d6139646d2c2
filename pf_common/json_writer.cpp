// Writing a JSON file with the interpreter's json.dumps(data, indent=1, default=str): pure ASCII,
// built whole before the file is touched, so a value that cannot be written leaves it alone.
#include <sys/stat.h>

#include <string>

#include "system/errors.h"
#include "system/file_io.h"
#include "binding/interp.h"
#include "pf_common/common.h"

namespace pf::common {
namespace {

void write_json(const std::string& path, py::handle data, py::handle secret) {
    if (path.find('\0') != std::string::npos) throw ValueError("embedded null byte");
    WholeFileWrite how;
    if (py_truth(secret)) how.mode = 0600;
    py::object dumps = stdlib::json.attr("dumps");
    py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    std::string text = dumps(data, py::arg("indent") = 1, py::arg("default") = str_type).cast<std::string>();
    py::gil_scoped_release unlocked;
    write_file_replacing(path, text, how);
}

}  // namespace

void register_json_writer(py::module_& m) {
    m.def("write_json", &write_json, "Write data as JSON to path through path + '.tmp'; secret gives mode 0600.",
          py::arg("path"), py::arg("data"), py::arg("secret") = false);
}

}  // namespace pf::common
