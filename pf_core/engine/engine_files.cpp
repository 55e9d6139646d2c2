// Files and folders the engine writes and removes, and the small helpers its operations share.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "system/errors.h"
#include "system/file_io.h"
#include "binding/interp.h"
#include "system/tree_remove.h"
#include "pf_core/engine/engine.h"

namespace pf::core {

void rm_file(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw ValueError("embedded null byte");
    if (unlink(path.c_str()) != 0 && errno != ENOENT) throw_errno("unlink", path);
}

void write_generated(const std::string& path, const std::string& text, std::optional<mode_t> mode) {
    WholeFileWrite how;
    how.tmp_suffix = ".pf-tmp";  // not "*.conf": nginx's include of the extension folder never reads it
    how.mode = mode;
    how.keep_mode = true;
    how.remove_tmp_on_failure = true;
    write_file_replacing(path, text, how);
}

void remove_folder(const std::string& path) {
    py::gil_scoped_release unlocked;
    remove_tree(path);
}

void ftp_move(py::handle login, py::handle uid, py::handle gid) {
    if (uid.is_none() || gid.is_none())
        throw RuntimeError("FTP account " + py_str(login) + " was not moved: its new uid or gid is unknown.");
    pf_core::ftp_set(login, uid, gid);
}

void register_engine_files(py::module_& m) {
    m.def("_rm", [](const std::string& p) { rm_file(p); }, "Remove one file; a missing file is no error.",
          py::arg("p"));
}

}  // namespace pf::core
