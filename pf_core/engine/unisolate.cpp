// Un-isolating one website: its steps each run even when an earlier one failed, but for the end
// of the site user's processes: while one may run, nothing goes back. Every failure is logged and
// its text collected. A site user that could not be deleted, or whose processes could not all be
// ended, leaves the record marked "unisolating", with what a retry needs (the snapshot, the stamp,
// the deny lines), until one deletes it.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "system/errors.h"
#include "system/file_io.h"
#include "system/path_text.h"
#include "binding/interp.h"
#include "system/unique_fd.h"
#include "pf_core/engine/engine.h"
#include "pf_core/engine/site_folder.h"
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
void unhook(const SiteRecord& rec, py::handle name) {
    const std::string hook = pf_core::ext_path(name);
    pf_core::rm(hook);
    if (rec.ext_include_added()) {
        const std::string folder = folder_of(hook);
        if (!is_folder(folder) || folder_is_empty(folder)) {
            pf_common::remove_ext_include(name);
            rmdir(folder.c_str());  // gone, refilled meanwhile or not a folder: all fine
        }
    }
    pf_core::nginx_reload();
}

// Each recorded account still in the site folder gets its ids from before back, and so does one
// that still has the site user's uid wherever its home now is (a link put in its way, a home moved
// in aaPanel): the uid goes with the user and comes back with the next site user.
void restore_ftp(const SiteRecord& rec, py::handle path, py::handle user) {
    py::object entries = rec.ftp();
    if (!py_truth(entries)) return;
    for (py::handle item : entries) {
        if (!path_exists(pf_common::ftp_pw())) continue;
        const SiteRecord::FtpEntry entry(item);
        py::object login = entry.login();
        py::list logins;
        for (const pf_core::FtpAccount& account : pf_core::ftp_users_for(path)) logins.append(account.login);
        if (std::optional<uid_t> uid = pf_common::uid_of(user))
            for (const std::string& own : ftp_logins_with_uid(std::to_string(*uid))) logins.append(own);
        if (!logins.contains(login)) continue;
        ftp_move(entry.login(), entry.uid(), entry.gid());
    }
}

// Step 4. The snapshot goes back onto the recorded folder wherever it now stands, its paths
// re-based when aaPanel renamed the folder. Where it cannot (aaPanel names another folder), what
// the site user owns in aaPanel's folder is handed back as a restore without a snapshot hands it
// back, and the snapshot stays, unless no folder it could belong to is left. A returned text is
// one more failure of the step; a raise keeps the snapshot.
std::optional<std::string> restore_owners(const SiteRecord& rec, const SiteId& sid, py::handle user) {
    py::object recorded = rec.path();
    if (is_recorded_folder(rec, recorded)) return pf_core::restore_perms(sid, recorded, user);
    std::optional<py::object> listed = listed_folder(rec, sid);
    if (listed && is_recorded_folder(rec, *listed)) return pf_core::restore_perms(sid, *listed, user, recorded);
    const bool listed_there = listed && folder_id_of(*listed);
    if (!listed_there && !folder_id_of(recorded)) return std::nullopt;  // nothing left to put it back on
    std::string why = "the owners and modes recorded at isolation were not put back: the folder isolated as " +
                      py_str(recorded);
    if (!listed_there) {
        why += " is no longer there";
    } else {
        why += " is neither there nor the folder aaPanel names (" + py_str(*listed) + ")";
        const std::optional<std::string> unhanded = pf_core::hand_back(*listed, user);
        why += unhanded ? "; " + *unhanded : "; the site user's entries there went to the web server";
    }
    throw RuntimeError(why);
}

// `site_gone` (a website aaPanel no longer lists, or whose folder went) is taken from the
// reconcile pass and changes no step.
py::list unisolate(py::object rec_object, py::object log, py::object /*site_gone*/) {
    SiteRecord rec(rec_object);
    py::object id = rec.raw_id();
    py::object name = rec.name();
    py::object path = rec.path();
    py::object user = rec.user();
    const SiteId sid(id);
    write_log(log, "un-isolate " + py_str(name) + " (site " + sid.text() + "): start");

    py::list errors;
    auto failed = [&](std::optional<std::string> text) {
        if (!text) return false;
        errors.append(*text);
        write_log(log, "  un-isolate step failed: " + *text);
        return true;
    };
    failed(failure_of([&] { unhook(rec, name); }));
    failed(failure_of([&] { pf_core::remove_unit(sid); }));
    // With the pool stopped, nothing of the site user may run on, nor start from cron or at, while
    // its files go back to their owners.
    failed(failure_of([&] { pf_core::remove_jobs(user); }));
    // One left running would write through what it holds open into files handed back.
    if (auto text = failure_of([&] { pf_core::end_processes(user); })) {
        failed(*text + "; nothing was handed back");
        rec.set_unisolating();
        write_log(log, "un-isolate " + py_str(name) + ": done with errors");
        return errors;
    }
    failed(failure_of([&] { restore_ftp(rec, path, user); }));
    // Owners and modes go back wherever the folder is still found, also for a website aaPanel no
    // longer lists: every file left on the site user's uid would outlive the user.
    // The snapshot is the only record of the owners and modes from before: it stays when they
    // could not be put back.
    bool snapshot_kept = false;
    std::optional<std::string> unhanded;
    if (auto text = failure_of([&] { unhanded = restore_owners(rec, sid, user); }))
        snapshot_kept = failed(*text + "; the permission snapshot was kept");
    failed(unhanded);
    failure_of([&] { remove_folder(pf_core::tmp_path(sid)); });
    // Before the user goes: an id file lost lets the uid come back with whatever it left in /tmp.
    failed(failure_of([&] { pf_core::remove_leftovers(user); }));
    failed(failure_of([&] { pf_core::remove_site_user(user); }));
    // A user userdel refused keeps the deny lines, and the snapshot and stamp for the retry.
    if (pf_common::uid_of(user)) {
        rec.set_unisolating();
    } else {
        rec.clear_unisolating();
        failed(failure_of([&] { pf_core::allow_jobs(user); }));
        failed(failure_of([&] {
            if (!snapshot_kept) pf_core::rm(pf_core::snap_path(sid));
            pf_core::rm(pf_core::stamp_path(sid));
        }));
    }

    write_log(log, "un-isolate " + py_str(name) + ": done" + (errors.empty() ? "" : " with errors"));
    return errors;
}

}  // namespace

void register_unisolate(py::module_& m) {
    m.def("unisolate", &unisolate,
          "Un-isolate one site: every step runs even when an earlier one failed, but nothing goes back while a "
          "process of the site user may run. Returns the list of errors.",
          py::arg("rec"), py::arg("log") = log_at_load.handle(), py::arg("site_gone") = false);
}

}  // namespace pf::core
