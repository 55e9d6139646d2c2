// The state document: which websites are isolated, kept in STATE_FILE.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "base/errors.h"
#include "pf_common/common.h"

namespace pf::common {
namespace {

std::string parent_folder(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_name(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether a name beside `file` that starts with `prefix` already is this very file.
bool already_kept(const std::string& file, const std::string& prefix, const struct stat& st) {
    DIR* d = opendir(parent_folder(file).c_str());
    if (!d) return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
        struct stat other;
        if (std::string(e->d_name).compare(0, prefix.size(), prefix) == 0 &&
            fstatat(dirfd(d), e->d_name, &other, AT_SYMLINK_NOFOLLOW) == 0 && other.st_dev == st.st_dev &&
            other.st_ino == st.st_ino) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

// A state file that loads as empty while it exists would lose every record it held at the next
// save. Keep it under a second name (a hard link, so even an unreadable file is kept whole) and
// let the save go on; a file already kept so is not kept twice.
void keep_damaged_state(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    py::object unread = py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))();
    py::object loaded = self.attr("read_json")(path, unread);
    if (PyDict_Check(loaded.ptr())) return;

    const std::string prefix = base_name(path) + ".damaged-";
    if (already_kept(path, prefix, st)) return;
    const std::string stem = path + ".damaged-" + std::to_string(time(nullptr));
    for (int n = 0;; ++n) {
        std::string kept = n == 0 ? stem : stem + "-" + std::to_string(n);
        if (link(path.c_str(), kept.c_str()) == 0) return;
        if (errno != EEXIST || n >= 100) throw_errno("link", kept);
    }
}

// A new document on every call; never fails.
py::dict load_state() {
    py::object loaded = self.attr("read_json")(self.attr("STATE_FILE"), py::none());
    py::dict st = PyDict_Check(loaded.ptr()) ? py::reinterpret_borrow<py::dict>(loaded) : py::dict();
    if (!st.contains("sites")) st["sites"] = py::dict();
    return st;
}

void save_state(py::handle st) {
    call_ensure_dirs();
    std::string path = self.text("STATE_FILE");
    keep_damaged_state(path);
    self.attr("write_json")(path, st, py::arg("secret") = true);
}

}  // namespace

void register_state(py::module_& m) {
    m.def("load_state", &load_state, "The state document; a new one with empty sites when the file gives none.");
    m.def("save_state", &save_state, "Write the state document to STATE_FILE (mode 0600).", py::arg("st"));
}

}  // namespace pf::common
