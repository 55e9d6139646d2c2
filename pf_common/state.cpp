// The state document: which websites are isolated, kept in STATE_FILE.
#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <string>

#include "system/errors.h"
#include "pf_common/common.h"

namespace pf::common {
namespace {

// A state file that loads as empty while it exists would lose every record it held at the next
// save. Move it aside under a name that says so; the save then writes a new file. Runs under the
// change lock, so the free name found stays free until the rename.
void keep_damaged_state(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    py::object unread = py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))();
    py::object loaded = pf_common::read_json(py::str(path), unread);
    if (PyDict_Check(loaded.ptr())) return;

    const std::string stem = path + ".damaged-" + std::to_string(time(nullptr));
    std::string kept = stem;
    for (int n = 1; lstat(kept.c_str(), &st) == 0; ++n) kept = stem + "-" + std::to_string(n);
    if (rename(path.c_str(), kept.c_str()) != 0) throw_errno("rename", path);
}

// A new document on every call; never fails.
py::dict load_state() {
    py::object loaded = pf_common::read_json(pf_common::state_file_value(), py::none());
    py::dict st = PyDict_Check(loaded.ptr()) ? py::reinterpret_borrow<py::dict>(loaded) : py::dict();
    if (!st.contains("sites")) st["sites"] = py::dict();
    return st;
}

void save_state(py::handle st) {
    pf_common::ensure_dirs();
    std::string path = pf_common::state_file();
    keep_damaged_state(path);
    pf_common::write_json(path, st, true);
}

}  // namespace

void register_state(py::module_& m) {
    m.def("load_state", &load_state, "The state document; a new one with empty sites when the file gives none.");
    m.def("save_state", &save_state, "Write the state document to STATE_FILE (mode 0600).", py::arg("st"));
}

}  // namespace pf::common
