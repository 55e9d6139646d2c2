// Un-isolating one website: eight steps, each run even when an earlier one failed; every failure
// is logged and its text collected.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "system/errors.h"
#include "system/file_io.h"
#include "binding/interp.h"
#include "system/unique_fd.h"
#include "pf_core/engine/engine.h"
#include "pf_core/resources/ftp_accounts.h"

namespace pf::core {
namespace {

// Whether a folder holds no entry at all, hidden ones included; a folder that cannot be listed
// is an error.
bool folder_is_empty(const std::string& folder) {
    UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throw_errno("open", folder);
    DIR* d = fdopendir(fd.get());
    if (!d) throw_errno("opendir", folder);
    fd.release();
    bool empty = true;
    errno = 0;
    while (dirent* e = readdir(d)) {
        const char* n = e->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
        empty = false;
        break;
    }
    int err = errno;
    closedir(d);
    if (empty && err != 0) throw SysError(err, "readdir", folder);
    return empty;
}

// The hook file goes; the include line and the extension folder go too when this system added
// the line and the folder holds nothing else. nginx then reloads.
void unhook(py::handle rec, py::object name) {
    py::object hook = K("ext_path")(name);
    K("_rm")(hook);
    if (py_truth(record_get(rec, "ext_include_added"))) {
        const std::string folder = folder_of(hook.cast<std::string>());
        if (!is_folder(folder) || folder_is_empty(folder)) {
            C.attr("remove_ext_include")(name);
            rmdir(folder.c_str());  // gone, refilled meanwhile or not a folder: all fine
        }
    }
    K("nginx_reload")();
}

// Each recorded account still in the site folder gets its ids from before back, and so does one
// that still has the site user's uid wherever its home now is (a link put in its way, a home moved
// in aaPanel): the uid goes with the user and comes back with the next site user.
void restore_ftp(py::handle rec, py::object path, py::handle user) {
    py::object entries = record_get(rec, "ftp");
    if (!py_truth(entries)) return;
    for (py::handle entry : entries) {
        if (!path_exists(C.text("FTP_PW"))) continue;
        py::object login = entry[py::str("user")];
        py::list logins;
        for (py::handle account : K("ftp_users_for")(path)) logins.append(account[py::int_(0)]);
        py::object uid = C.attr("uid_of")(user);
        if (!uid.is_none())
            for (const std::string& own : ftp_logins_with_uid(py::str(uid).cast<std::string>())) logins.append(own);
        if (!logins.contains(login)) continue;
        ftp_move(entry[py::str("user")], entry[py::str("uid")], entry[py::str("gid")]);
    }
}

py::list unisolate(py::object rec, py::object log, py::object site_gone) {
    py::object id = rec[py::str("id")];
    py::object name = rec[py::str("name")];
    py::object path = rec[py::str("path")];
    py::object user = rec[py::str("user")];
    py::object sid = py_int(id);
    write_log(log, "un-isolate " + py_str(name) + " (site " + py_str(sid) + "): start");

    py::list errors;
    auto failed = [&](std::optional<std::string> text) {
        if (!text) return false;
        errors.append(*text);
        write_log(log, "  un-isolate step failed: " + *text);
        return true;
    };
    failed(failure_of([&] { unhook(rec, name); }));
    failed(failure_of([&] { K("remove_unit")(sid); }));
    failed(failure_of([&] { restore_ftp(rec, path, user); }));
    // The snapshot is the only record of the owners and modes from before: it stays when they
    // could not be put back.
    bool snapshot_kept = false;
    if (auto text = failure_of([&] {
            if (!py_truth(site_gone) && is_folder(py_str(path))) K("restore_perms")(sid, path, user);
        }))
        snapshot_kept = failed(*text + "; the permission snapshot was kept");
    failure_of([&] { remove_folder(K("tmp_path")(sid).cast<std::string>()); });
    // Before the user goes: its uid is handed out again, with whatever it left in /tmp.
    failed(failure_of([&] { K("_remove_leftovers")(user); }));
    failed(failure_of([&] { run_cmd({py::str("userdel"), user}, false); }));
    failed(failure_of([&] {
        if (!snapshot_kept) K("_rm")(K("snap_path")(sid));
        K("_rm")(K("stamp_path")(sid));
    }));

    write_log(log, "un-isolate " + py_str(name) + ": done" + (errors.empty() ? "" : " with errors"));
    return errors;
}

}  // namespace

void register_unisolate(py::module_& m) {
    m.def("unisolate", &unisolate,
          "Un-isolate one site: every step runs even when an earlier one failed. Returns the list of errors.",
          py::arg("rec"), py::arg("log") = log_at_load.handle(), py::arg("site_gone") = false);
}

}  // namespace pf::core
