// Files and folders the engine writes and removes, and the small helpers its operations share.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "system/errors.h"
#include "system/file_io.h"
#include "binding/interp.h"
#include "system/tree_remove.h"
#include "pf_core/engine/engine.h"
#include "pf_core/resources/site_ids.h"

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

namespace {

// A missing id never reaches Pure-FTPd's tool, which takes "-u None" as no change and reports
// success.
void require_ids(py::handle login, std::initializer_list<py::handle> ids) {
    for (py::handle id : ids)
        if (id.is_none())
            throw RuntimeError("FTP account " + py_str(login) + " was not moved: its new uid or gid is unknown.");
}

}  // namespace

void ftp_move(py::handle login, py::handle uid, py::handle gid) {
    require_ids(login, {uid, gid});
    pf_core::ftp_set(login, uid, gid);
}

pf_core::FtpAccount move_to_site_user(const pf_core::FtpAccount& account, const FtpMoveIds& ids,
                                      const std::function<void(const pf_core::FtpAccount&)>& before_move) {
    pf_core::FtpAccount back = account;
    if (is_site_user_uid(account.uid)) {
        back.uid = ids.web_uid;
        back.gid = ids.web_gid;
    }
    require_ids(account.login, {ids.site_uid, ids.web_gid, back.uid, back.gid});
    if (before_move) before_move(back);
    pf_core::ftp_set(account.login, ids.site_uid, ids.web_gid);
    return back;
}

void register_engine_files(py::module_& m) {
    m.def("_rm", [](const std::string& p) { rm_file(p); }, "Remove one file; a missing file is no error.",
          py::arg("p"));
}

}  // namespace pf::core
