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
#include "binding/interp.h"
#include "system/name_service.h"
#include "system/unique_fd.h"
#include "system/utf8.h"
#include "pf_core/engine/engine.h"

namespace pf::core {
namespace {

using Undo = std::function<void()>;

// Reusing a user of the site user's name is only safe for one this system made, since
// un-isolating deletes it: a uid other than root's, a primary group of its own name and a shell
// that refuses logins. Any other user of that name is refused before anything changes.
// A lookup the name service fails reads as no user, or as no group of its own.
void require_reusable_user(const std::string& user) {
    std::optional<UserEntry> pw;
    try {
        pw = find_user(user);
    } catch (const SysError&) {
    }
    if (!pw) return;
    std::optional<GroupEntry> own;
    try {
        own = find_group(pw->gid);
    } catch (const SysError&) {
    }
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
    return py_int(py::module_::import("time").attr("time")());
}

class Isolation {
public:
    Isolation(py::object site, py::object lim, py::object log)
        : site_(std::move(site)), lim_(std::move(lim)), log_(std::move(log)) {}

    py::dict run() {
        prepare();
        if (auto why = failure_of([&] { change(); })) rollback(*why);
        undo_.clear();
        return record();
    }

private:
    // Nothing is changed here and nothing is pushed: a refusal leaves no trace.
    void prepare() {
        sid_ = py_int(site_[py::str("id")]);
        name_ = site_[py::str("name")];
        path_ = py::object(site_[py::str("path")]).attr("rstrip")("/");
        py::object why = K("check_site")(site_);
        if (py_truth(why)) throw ValueError(py_str(why));
        py::object pair = C.attr("php_include")(name_);
        php_ = pair[py::int_(0)];
        inc_ = pair[py::int_(1)];
        user_ = K("user_name")(sid_);
        require_reusable_user(user_.cast<std::string>());
        resuming_ = interrupted_before();
        py::object test = K("nginx_test")();
        if (!py_truth(test[py::int_(0)]))
            throw ValueError("The nginx config already has an error, so nothing was changed. Fix it first: " +
                             utf8_tail(py_str(test[py::int_(1)]), 400));
        write_log(log_, "isolate " + py_str(name_) + " (site " + py_str(sid_) + "): start, PHP " + py_str(php_) +
                            ", limits " + py_str(lim_));
        pre_code_ = K("http_get")(name_)[py::int_(0)];
    }

    void change() {
        make_user();
        uid_ = C.attr("uid_of")(user_);
        ugid_ = C.attr("gid_of")(user_);
        make_temp_folder();

        const std::string stamp = K("stamp_path")(sid_).cast<std::string>();
        if (!resuming_) {
            // The stamp is made only after a whole snapshot, so a stamp beside a snapshot
            // always means the snapshot is complete.
            K("_rm")(py::str(stamp));
            K("snapshot_perms")(sid_, path_);
        }
        undo_.push_back([sid = sid_, path = path_, user = user_] { K("restore_perms")(sid, path, user); });
        open_with_mode(stamp, O_WRONLY | O_TRUNC, kFileMode);
        K("lock_down")(path_, user_);

        start_pool();
        hook_nginx();
        move_ftp_accounts();

        py::object verdict = K("probe")(sid_, name_, path_, user_);
        post_code_ = K("http_get")(name_)[py::int_(0)];
        judge(py_truth(verdict[py::int_(0)]), py_str(verdict[py::int_(1)]));
    }

    // An isolation killed part-way (a panel restart, the OOM killer) leaves our site user, a
    // complete snapshot and the stamp, and no state record (the caller stores none before we
    // return). Its files may be locked down already: the snapshot it took is the only record of
    // the owners and modes from before, so the retry keeps it instead of taking another.
    bool interrupted_before() {
        return !C.attr("uid_of")(user_).is_none() && path_exists(K("snap_path")(sid_).cast<std::string>()) &&
               path_exists(K("stamp_path")(sid_).cast<std::string>());
    }

    void make_user() {
        if (!C.attr("uid_of")(user_).is_none()) return;  // reused, and a rollback leaves it
        // No option that removes the home folder: it is the site folder. Pushed first, since
        // useradd may make the user and still fail; the user did not exist before this call.
        undo_.push_back([user = user_] { run_cmd({py::str("userdel"), user}, false); });
        run_cmd({py::str("useradd"), py::str("--system"), py::str("--user-group"), py::str("--no-create-home"),
                 py::str("--home-dir"), path_, py::str("--shell"), py::str("/usr/sbin/nologin"),
                 py::str("--comment"), py::str("Pinfold ") + head(name_, 40), user_},
                true);
        K("_remove_leftovers")(user_);  // a former holder of this uid may have left files in /tmp
    }

    void make_temp_folder() {
        if (uid_.is_none() || ugid_.is_none())
            throw RuntimeError("The site user " + py_str(user_) + " has no uid or no group of its own name.");
        const std::string t = K("tmp_path")(sid_).cast<std::string>();
        make_dirs(t, 0700);
        UniqueFd dir(open(t.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir) throw_errno("open", t);
        if (fchown(dir.get(), uid_.cast<uid_t>(), ugid_.cast<gid_t>()) != 0) throw_errno("chown", t);
        // Again after the owner change, whatever the umask or an older folder left.
        if (fchmod(dir.get(), 0700) != 0) throw_errno("chmod", t);
        // The site's PHP writes there: removed without following any link inside.
        undo_.push_back([t] { remove_folder(t); });
    }

    void start_pool() {
        write_generated(K("pool_path")(sid_).cast<std::string>(),
                        K("pool_conf")(sid_, path_, lim_).cast<std::string>(), 0600);
        write_generated(K("unit_path")(sid_).cast<std::string>(),
                        K("unit_conf")(sid_, name_, php_).cast<std::string>());
        undo_.push_back([sid = sid_] { K("remove_unit")(sid); });
        run_cmd({py::str("systemctl"), py::str("daemon-reload")}, true);
        K("apply_limits")(sid_, lim_);  // the unit is loaded and not started yet
        py::object unit = K("unit_name")(sid_);
        run_cmd({py::str("systemctl"), py::str("enable"), py::str("--now"), unit}, true);
        if (py_truth(K("wait_socket")(sid_))) return;
        py::tuple status = run_cmd({py::str("systemctl"), py::str("status"), py::str("--no-pager"), py::str("-n"),
                                    py::str("15"), K("unit_name")(sid_)},
                                   false);
        throw RuntimeError("The site PHP pool did not start: " + utf8_tail(py_str(status[1]), 600));
    }

    void hook_nginx() {
        const std::string hook = K("ext_path")(name_).cast<std::string>();
        make_dirs(folder_of(hook), kFolderMode);
        write_generated(hook, K("ext_conf")(sid_, inc_).cast<std::string>());
        undo_.push_back([name = name_] {
            K("_rm")(K("ext_path")(name));
            K("nginx_reload")();
        });
        // Pushed first: the line may be written and the call still fail. When nothing was added
        // the undo goes again, so a rollback never touches a configuration it did not change.
        undo_.push_back([name = name_] {
            C.attr("remove_ext_include")(name);
            K("nginx_reload")();
        });
        inc_added_ = py::bool_(py_truth(C.attr("add_ext_include")(name_)));
        if (!py_truth(inc_added_)) undo_.pop_back();
        py::object test = K("nginx_test")();
        if (!py_truth(test[py::int_(0)])) throw RuntimeError("nginx -t failed: " + utf8_tail(py_str(test[py::int_(1)]), 500));
        K("nginx_reload")();
        py::module_::import("time").attr("sleep")(0.5);
    }

    void move_ftp_accounts() {
        if (!path_exists(C.text("FTP_PW"))) return;
        for (py::handle account : K("ftp_users_for")(path_)) {
            py::object fu = account[py::int_(0)], fuid = account[py::int_(1)], fgid = account[py::int_(2)];
            if (fuid.equal(uid_)) {
                // Only an isolation of this website that was interrupted moves an account onto
                // the site user: before it, the account ran as the web server, as aaPanel makes it.
                fuid = C.attr("uid_of")(C.attr("WEB_USER"));
                fgid = C.attr("gid_of")(C.attr("WEB_USER"));
            }
            py::dict entry;
            entry["user"] = fu;
            entry["uid"] = fuid;
            entry["gid"] = fgid;
            ftp_.append(entry);
            // Pushed first: Pure-FTPd's tool may rewrite the account and then fail (its database
            // rebuild); setting the ids the account had is harmless when it did not.
            undo_.push_back([fu, fuid, fgid] { ftp_move(fu, fuid, fgid); });
            ftp_move(fu, uid_, C.attr("gid_of")(C.attr("WEB_USER")));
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
        py::dict rec;
        rec["id"] = sid_;
        rec["name"] = name_;
        rec["path"] = path_;
        rec["user"] = user_;
        rec["uid"] = uid_;
        rec["php"] = php_;
        rec["php_inc"] = inc_;
        rec["limits"] = lim_;
        rec["ftp"] = ftp_;
        rec["ext_include_added"] = inc_added_;
        rec["http_before"] = pre_code_;
        rec["http_after"] = post_code_;
        rec["warning"] = warn_;
        rec["isolated_at"] = now();
        rec["stamp"] = now();
        std::string done = "isolate " + py_str(name_) + ": done (HTTP " + py_str(pre_code_) + " -> " +
                           py_str(post_code_) + ")";
        if (!warn_.empty()) done += " WARN " + warn_;
        write_log(log_, done);
        return rec;
    }

    py::object site_, lim_, log_;
    py::object sid_, name_, path_, php_, inc_, user_, uid_, ugid_, pre_code_, post_code_;
    py::object inc_added_ = py::bool_(false);
    bool resuming_ = false;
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
