// Isolating one website. Every step that changes the machine pushes the action that undoes it;
// when a later step fails, the actions run newest first and the call fails with one message.
// A step that can make its change and still fail (useradd, the include line, an FTP move) pushes
// its undo before it runs; each of those undoes is harmless when the step changed nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "system/errors.h"
#include "system/file_io.h"
#include "system/path_text.h"
#include "binding/interp.h"
#include "system/name_service.h"
#include "system/resolve.h"
#include "system/unique_fd.h"
#include "system/utf8.h"
#include "pf_core/engine/engine.h"
#include "pf_core/engine/site_folder.h"

namespace pf::core {
namespace {

using Undo = std::function<void()>;

// Reusing a user of the site user's name is only safe for one this system made, since
// un-isolating deletes it: a uid other than root's, a primary group of its own name and a shell
// that refuses logins. Any other user of that name is refused before anything changes.
// A lookup the name service fails reads as no user, or as no group of its own.
void require_reusable_user(const std::string& user) {
    std::optional<UserEntry> pw;
    if (find_user(user, pw) < 0 || !pw) return;
    std::optional<GroupEntry> own;
    if (find_group(pw->gid, own) < 0) own.reset();
    bool refuses_logins = false;
    for (const char* s : {"/usr/sbin/nologin", "/sbin/nologin", "/bin/false", "/usr/bin/false"})
        refuses_logins = refuses_logins || pw->shell == s;
    if (pw->uid != 0 && own && user == own->name && refuses_logins) return;
    throw ValueError("A user named " + user +
                     " already exists and was not made by Pinfold (a site user has a uid other than 0, a group "
                     "of its own name and a shell that refuses logins), so nothing was changed.");
}

// s[:n] for a text s.
py::object head(py::handle s, int n) {
    py::object first = py::reinterpret_steal<py::object>(PySlice_New(nullptr, py::int_(n).ptr(), nullptr));
    if (!first) throw py::error_already_set();
    return s[first];
}

py::int_ now() {
    return py_int(stdlib::time.attr("time")());
}

class Isolation {
public:
    Isolation(py::object site, py::object lim, py::object log)
        : site_(std::move(site)), lim_(std::move(lim)), log_(std::move(log)), sid_(pf_common::PanelSite(site_).id()) {}

    py::dict run() {
        prepare();
        if (auto why = failure_of([&] { change(); })) rollback(*why);
        undo_.clear();
        return record();
    }

private:
    // Nothing is changed here and nothing is pushed: a refusal leaves no trace.
    void prepare() {
        name_ = pf_common::PanelSite(site_).name();
        path_ = pf_common::PanelSite(site_).path().attr("rstrip")("/");
        py::object why = pf_core::check_site(site_);
        if (py_truth(why)) throw ValueError(py_str(why));
        php_ = pf_common::php_include(name_);
        user_ = pf_core::user_name(sid_);
        require_reusable_user(user_);
        if (!pf_common::uid_of(user_)) new_id_ = pf_core::new_site_id(user_);
        resuming_ = interrupted_before();
        pf_core::Verdict test = pf_core::nginx_test();
        if (!test.ok)
            throw ValueError("The nginx config already has an error, so nothing was changed. Fix it first: " +
                             utf8_tail(test.text, 400));
        write_log(log_, "isolate " + py_str(name_) + " (site " + sid_.text() + "): start, PHP " +
                            py_str(php_.version) + ", limits " + py_str(lim_));
        pre_code_ = pf_core::http_code(name_);
    }

    void change() {
        // First, so that a rollback allows the jobs again only after the user is gone.
        undo_.push_back([user = user_] { pf_core::allow_jobs(py::str(user)); });
        make_user();
        deny_jobs();
        uid_ = pf_common::uid_of(user_);
        ugid_ = pf_common::gid_of(user_);
        make_temp_folder();

        const std::string stamp = pf_core::stamp_path(sid_);
        // Kept in the record: the folder's identity follows it through a rename in aaPanel, which
        // un-isolation then recognises.
        folder_id_ = folder_id_of(path_);
        if (!resuming_) {
            // The stamp is made only after a whole snapshot, so a stamp beside a snapshot
            // always means the snapshot is complete.
            pf_core::rm(stamp);
            pf_core::snapshot_perms(sid_, path_);
        }
        // The stamp goes once the owners and modes are back: left beside the snapshot, it would
        // make a retry take this snapshot for one of an isolation cut off before its rollback, and
        // put back, at un-isolation, modes the administrator has changed since.
        undo_.push_back([sid = sid_, path = path_, user = user_, stamp] {
            if (auto unhanded = pf_core::restore_perms(sid, path, py::str(user))) throw RuntimeError(*unhanded);
            if (path_exists(stamp)) pf_core::rm(stamp);
        });
        open_with_mode(stamp, O_WRONLY | O_TRUNC, kFileMode);
        if (auto failed = pf_core::lock_down(path_, py::str(user_)))
            write_log(log_, "isolate " + py_str(name_) + ": " + *failed);

        start_pool();
        hook_nginx();
        move_ftp_accounts();

        pf_core::Verdict verdict = pf_core::probe(sid_, name_, path_, py::str(user_));
        post_code_ = pf_core::http_code(name_);
        judge(verdict.ok, verdict.text);
    }

    // An isolation killed part-way (a panel restart, the OOM killer) leaves our site user, a
    // complete snapshot and the stamp, and no state record (the caller stores none before we
    // return). Its files may be locked down already: the snapshot it took is the only record of
    // the owners and modes from before, so the retry keeps it instead of taking another. A
    // rollback that put the owners and modes back took the stamp away with it.
    bool interrupted_before() {
        return pf_common::uid_of(user_) && path_exists(pf_core::snap_path(sid_)) &&
               path_exists(pf_core::stamp_path(sid_));
    }

    // cron and at run a job in their own control groups, outside the unit: the site user may
    // queue none while isolated. What it queued before (a reused user, a removed one of the same
    // name) goes first, while root may still remove it: Debian's crontab refuses even root for a
    // user in cron.deny. A line of a site user's name is only ever ours: the undo pushed first
    // takes it out whatever was there before.
    void deny_jobs() {
        pf_core::remove_jobs(py::str(user_));
        pf_core::deny_jobs(py::str(user_));
    }

    // The user and its own group on one id of the site users' range, never handed out before.
    void make_user() {
        if (!new_id_) return;  // reused, and a rollback leaves it
        const std::string id = std::to_string(*new_id_);
        pf_core::keep_site_id(*new_id_);  // first: a kill after any later point never reuses the id
        // Each undo is pushed before its command, which may make its account and still fail; each
        // is harmless when nothing was made.
        undo_.push_back([user = user_] { pf_common::run({"groupdel", user}, Check::No); });
        // A group of the name without its user is a killed isolation's (the preparation refused
        // any other): it makes way for the new id.
        if (pf_common::gid_of(user_)) pf_common::run({"groupdel", user_}, Check::Yes);
        pf_common::run({"groupadd", "--gid", id, user_}, Check::Yes);
        // No option that removes the home folder: it is the site folder.
        undo_.push_back([user = user_] {
            pf_core::end_processes(py::str(user));  // userdel refuses a user something still runs as
            pf_common::run({"userdel", user}, Check::No);
        });
        pf_common::run({"useradd", "--system", "--uid", id, "--gid", id, "--no-create-home", "--home-dir", path_,
                        "--shell", "/usr/sbin/nologin", "--comment", py::str("Pinfold ") + head(name_, 40), user_},
                       Check::Yes);
        // Only a lost id file lets an id come back; what its former holder left in /tmp goes.
        pf_core::remove_leftovers(py::str(user_));
    }

    void make_temp_folder() {
        if (!uid_ || !ugid_) throw RuntimeError("The site user " + user_ + " has no uid or no group of its own name.");
        const std::string t = pf_core::tmp_path(sid_);
        make_dirs(t, 0700);
        UniqueFd dir;
        or_throw(open_no_follow(t, O_RDONLY | O_DIRECTORY, dir), "open", t);
        if (fchown(dir.get(), *uid_, *ugid_) != 0) throw_errno("chown", t);
        // Again after the owner change, whatever the umask or an older folder left.
        if (fchmod(dir.get(), 0700) != 0) throw_errno("chmod", t);
        // The site's PHP writes there: removed without following any link inside.
        undo_.push_back([t] { remove_folder(t); });
    }

    void start_pool() {
        write_generated(pf_core::pool_path(sid_), pf_core::pool_conf(sid_, path_, lim_), 0600);
        write_generated(pf_core::unit_path(sid_), pf_core::unit_conf(sid_, name_, php_.version));
        undo_.push_back([sid = sid_] { pf_core::remove_unit(sid); });
        pf_common::run({"systemctl", "daemon-reload"}, Check::Yes);
        pf_core::apply_limits(sid_, lim_);  // the unit is loaded and not started yet
        pf_common::run({"systemctl", "enable", "--now", pf_core::unit_name(sid_)}, Check::Yes);
        if (pf_core::wait_socket(sid_)) return;
        pf_common::RunResult status =
            pf_common::run({"systemctl", "status", "--no-pager", "-n", "15", pf_core::unit_name(sid_)}, Check::No);
        throw RuntimeError("The site PHP pool did not start: " + utf8_tail(status.output(), 600));
    }

    void hook_nginx() {
        const std::string hook = pf_core::ext_path(name_);
        make_dirs(folder_of(hook), kFolderMode);
        write_generated(hook, pf_core::ext_conf(sid_, php_.include));
        undo_.push_back([name = name_] {
            pf_core::rm(pf_core::ext_path(name));
            pf_core::nginx_reload();
        });
        // Pushed first: the line may be written and the call still fail. When nothing was added
        // the undo goes again, so a rollback never touches a configuration it did not change.
        undo_.push_back([name = name_] {
            pf_common::remove_ext_include(name);
            pf_core::nginx_reload();
        });
        inc_added_ = pf_common::add_ext_include(name_);
        if (!inc_added_) undo_.pop_back();
        pf_core::Verdict test = pf_core::nginx_test();
        if (!test.ok) throw RuntimeError("nginx -t failed: " + utf8_tail(test.text, 500));
        pf_core::nginx_reload();
        stdlib::time.attr("sleep")(0.5);
    }

    void move_ftp_accounts() {
        if (!path_exists(pf_common::ftp_pw())) return;
        const std::string web = pf_common::web_user();
        const FtpMoveIds ids{pf_common::id_object(uid_), pf_common::id_object(pf_common::uid_of(web)),
                             pf_common::id_object(pf_common::gid_of(web))};
        for (const pf_core::FtpAccount& account : pf_core::ftp_users_for(path_)) {
            // Pushed first; setting the ids the account had is harmless when the move did nothing.
            move_to_site_user(account, ids, [&](const pf_core::FtpAccount& back) {
                ftp_.append(SiteRecord::ftp_entry(back.login, back.uid, back.gid));
                undo_.push_back([back] { ftp_move(back.login, back.uid, back.gid); });
            });
        }
    }

    // A failed probe is only a warning when the home page answers as it did before.
    void judge(bool good, const std::string& why) {
        if (good) return;
        const std::string post = py_str(post_code_);
        if (post_code_.equal(pre_code_) && post_code_ < py::int_(500) && !post_code_.equal(py::int_(0))) {
            warn_ = "Could not confirm with a test file (" + why + "); the home page answers HTTP " + post +
                    " as before.";
            return;
        }
        throw RuntimeError("The site answered HTTP " + post + " after isolation (HTTP " + py_str(pre_code_) +
                           " before; " + why + ").");
    }

    [[noreturn]] void rollback(const std::string& why) {
        write_log(log_, "isolate " + py_str(name_) + ": FAILED (" + why + "), rolling back");
        for (auto it = undo_.rbegin(); it != undo_.rend(); ++it)
            if (auto failed = failure_of(*it)) write_log(log_, "  rollback step failed: " + *failed);
        undo_.clear();
        throw RuntimeError("Isolation failed and was undone: " + why);
    }

    py::dict record() {
        SiteRecord::Values v;
        v.id = sid_.value();
        v.name = name_;
        v.path = path_;
        v.user = user_;
        v.uid = pf_common::id_object(uid_);
        v.php = php_.version;
        v.php_inc = php_.include;
        v.limits = lim_;
        v.ftp = ftp_;
        v.ext_include_added = inc_added_;
        v.http_before = pre_code_;
        v.http_after = post_code_;
        v.warning = warn_;
        v.isolated_at = now();
        v.stamp = now();
        v.folder_id = folder_id_;
        py::dict rec = SiteRecord::create(v);
        std::string done = "isolate " + py_str(name_) + ": done (HTTP " + py_str(pre_code_) + " -> " +
                           py_str(post_code_) + ")";
        if (!warn_.empty()) done += " WARN " + warn_;
        write_log(log_, done);
        return rec;
    }

    py::object site_, lim_, log_;
    SiteId sid_;
    py::object name_, path_;  // as aaPanel gave them, the folder without trailing slashes
    pf_common::PhpInclude php_;
    std::string user_;
    std::optional<uid_t> uid_;
    std::optional<gid_t> ugid_;
    py::object pre_code_, post_code_;  // the home page's HTTP status before and after
    bool inc_added_ = false;
    bool resuming_ = false;
    std::optional<FolderId> folder_id_;  // the site folder's, when its snapshot was taken
    std::optional<uint64_t> new_id_;  // the id a user made by this call takes; none when reused
    py::list ftp_;
    std::string warn_;
    std::vector<Undo> undo_;
};

py::dict isolate(py::object site, py::object lim, py::object log) {
    return Isolation(std::move(site), std::move(lim), std::move(log)).run();
}

}  // namespace

void register_isolate(py::module_& m) {
    m.def("isolate", &isolate, "Isolate one site. Rolls everything back if a step fails. Returns the state record.",
          py::arg("site"), py::arg("lim"), py::arg("log") = log_at_load.handle());
}

}  // namespace pf::core
