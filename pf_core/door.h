#pragma once
// The door to pf_core: one small wrapper per function or constant, for pf_api, pf_tick and
// pf_core itself. Each looks its name up on the module when it is called (tests replace
// `pf_core.unit_path`, `pf_core.probe`, ...) and converts its arguments and answer here, once.
// Values that a function hands on unread (a site name, a folder, a limits record) stay the
// interpreter's objects, so the function called sees them exactly as its caller gave them.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binding/interp.h"
#include "binding/module_ref.h"

namespace pf::pf_core {

namespace py = pybind11;

// The module object, captured when the module that includes this was loaded.
inline ModuleRef ref;

// A site id as the interpreter's int() reads it ("7", " 7 " and 7.9 all give 7).
class SiteId {
public:
    explicit SiteId(py::handle any) : value_(py_int(any)) {}
    // The decimal text that names a site's user, unit and files and keys its state record.
    std::string text() const { return py_str(value_); }
    operator py::handle() const { return value_; }
    const py::int_& value() const { return value_; }

private:
    py::int_ value_;
};

// The decimal text of any site id, as SiteId reads it.
inline std::string site_id_text(py::handle site_id) { return SiteId(site_id).text(); }

// ---- constants --------------------------------------------------------------------------------

inline py::object default_limits() { return ref.attr("DEFAULT_LIMITS"); }
inline py::object limit_range() { return ref.attr("LIMIT_RANGE"); }
inline py::object private_files() { return ref.attr("PRIVATE_FILES"); }
inline py::object media_types() { return ref.attr("MEDIA_TYPES"); }
// (first, last) of the site users' ids.
inline py::object site_ids() { return ref.attr("SITE_IDS"); }

// ---- names ------------------------------------------------------------------------------------

inline std::string text_of_answer(const py::object& answer) { return answer.cast<std::string>(); }
inline std::string user_name(py::handle sid) { return text_of_answer(ref.attr("user_name")(sid)); }
inline std::string unit_name(py::handle sid) { return text_of_answer(ref.attr("unit_name")(sid)); }
inline std::string unit_path(py::handle sid) { return text_of_answer(ref.attr("unit_path")(sid)); }
inline std::string pool_path(py::handle sid) { return text_of_answer(ref.attr("pool_path")(sid)); }
inline std::string sock_path(py::handle sid) { return text_of_answer(ref.attr("sock_path")(sid)); }
inline std::string tmp_path(py::handle sid) { return text_of_answer(ref.attr("tmp_path")(sid)); }
inline std::string snap_path(py::handle sid) { return text_of_answer(ref.attr("snap_path")(sid)); }
inline std::string stamp_path(py::handle sid) { return text_of_answer(ref.attr("stamp_path")(sid)); }
inline std::string ext_path(py::handle name) { return text_of_answer(ref.attr("ext_path")(name)); }

// ---- texts of the generated files -------------------------------------------------------------

inline std::string pool_conf(py::handle sid, py::handle path, py::handle lim) {
    return text_of_answer(ref.attr("pool_conf")(sid, path, lim));
}
inline std::string unit_conf(py::handle sid, py::handle name, py::handle php) {
    return text_of_answer(ref.attr("unit_conf")(sid, name, php));
}
inline std::string ext_conf(py::handle sid, py::handle inc) { return text_of_answer(ref.attr("ext_conf")(sid, inc)); }

// ---- limits -----------------------------------------------------------------------------------

inline py::object clean_limits(py::handle raw, py::handle base) { return ref.attr("clean_limits")(raw, base); }
inline void apply_limits(py::handle sid, py::handle lim) { ref.attr("apply_limits")(sid, lim); }

// ---- watching the site and nginx --------------------------------------------------------------

// Why the website cannot be isolated, empty when it can.
inline py::object check_site(py::handle site) { return ref.attr("check_site")(site); }

struct Verdict {
    bool ok;
    std::string text;  // nginx's output, or why the probe failed
};
inline Verdict nginx_test() {
    py::object answer = ref.attr("nginx_test")();
    return {py_truth(answer[py::int_(0)]), py_str(answer[py::int_(1)])};
}
inline void nginx_reload() { ref.attr("nginx_reload")(); }
inline Verdict probe(py::handle sid, py::handle name, py::handle path, py::handle user) {
    py::object answer = ref.attr("probe")(sid, name, path, user);
    return {py_truth(answer[py::int_(0)]), py_str(answer[py::int_(1)])};
}
// The HTTP status code (0 when nothing answered) and the body of a page of the website.
struct HttpAnswer {
    py::object code;
    std::string body;
};
inline HttpAnswer http_get(py::handle name, const std::string& url_path) {
    py::object answer = ref.attr("http_get")(name, url_path);
    return {answer[py::int_(0)], answer[py::int_(1)].cast<std::string>()};
}
// The HTTP status code of the website's home page.
inline py::object http_code(py::handle name) { return ref.attr("http_get")(name)[py::int_(0)]; }
inline bool wait_socket(py::handle sid) { return py_truth(ref.attr("wait_socket")(sid)); }

// ---- owners and modes -------------------------------------------------------------------------

inline void snapshot_perms(py::handle sid, py::handle path) { ref.attr("snapshot_perms")(sid, path); }
// What the lock-down or the restore's hand-back could not change or reach; nothing when all was done.
inline std::optional<std::string> failure_text(const py::object& answer) {
    if (answer.is_none()) return std::nullopt;
    return answer.cast<std::string>();
}
// Entries recorded in the snapshot that could not be put back raise.
[[nodiscard]] inline std::optional<std::string> restore_perms(py::handle sid, py::handle path, py::handle user) {
    return failure_text(ref.attr("restore_perms")(sid, path, user));
}
// The same for a folder renamed since isolation: the snapshot's paths begin with `recorded`.
[[nodiscard]] inline std::optional<std::string> restore_perms(py::handle sid, py::handle path, py::handle user,
                                                              py::handle recorded) {
    return failure_text(ref.attr("restore_perms")(sid, path, user, py::arg("recorded") = recorded));
}
// What the site user owns under `path` goes to the web server, as a restore without a snapshot
// hands it back.
[[nodiscard]] inline std::optional<std::string> hand_back(py::handle path, py::handle user) {
    return failure_text(ref.attr("_hand_back")(path, user));
}
[[nodiscard]] inline std::optional<std::string> lock_down(py::handle path, py::handle user) {
    return failure_text(ref.attr("lock_down")(path, user));
}
// Only what changed after the file `newer` was last modified.
[[nodiscard]] inline std::optional<std::string> lock_down(py::handle path, py::handle user,
                                                         const std::string& newer) {
    return failure_text(ref.attr("lock_down")(path, user, py::arg("newer") = newer));
}

// ---- FTP accounts -----------------------------------------------------------------------------

struct FtpAccount {
    py::object login, uid, gid;
};
inline std::vector<FtpAccount> ftp_users_for(py::handle path) {
    std::vector<FtpAccount> accounts;
    for (py::handle a : ref.attr("ftp_users_for")(path))
        accounts.push_back({a[py::int_(0)], a[py::int_(1)], a[py::int_(2)]});
    return accounts;
}
inline void ftp_set(py::handle login, py::handle uid, py::handle gid) { ref.attr("ftp_set")(login, uid, gid); }

// ---- files and the site unit ------------------------------------------------------------------

inline void rm(const std::string& path) { ref.attr("_rm")(path); }
inline void remove_leftovers(py::handle user) { ref.attr("_remove_leftovers")(user); }
inline void end_processes(py::handle user) { ref.attr("_end_processes")(user); }

// ---- a site user's cron and at jobs -----------------------------------------------------------

inline void remove_jobs(py::handle user) { ref.attr("_remove_jobs")(user); }
// The user's line in cron.deny and at.deny, added and taken out again.
inline void deny_jobs(py::handle user) { ref.attr("_deny_jobs")(user); }
inline void allow_jobs(py::handle user) { ref.attr("_allow_jobs")(user); }

// ---- site users' ids --------------------------------------------------------------------------

// The uid and gid a new site user takes; a ValueError when none may be handed out.
inline uint64_t new_site_id(const std::string& user) { return ref.attr("_new_site_id")(user).cast<uint64_t>(); }
inline void keep_site_id(uint64_t id) { ref.attr("_keep_site_id")(id); }
// The site user's processes ended, then the user, and its group when userdel left it.
inline void remove_site_user(py::handle user) { ref.attr("_remove_site_user")(user); }
inline void remove_unit(py::handle sid) { ref.attr("remove_unit")(sid); }

// ---- the operations ---------------------------------------------------------------------------

// The new state record.
inline py::object isolate(py::handle site, py::handle lim) { return ref.attr("isolate")(site, lim); }
// The texts of the steps that failed.
inline py::object unisolate(py::handle rec) { return ref.attr("unisolate")(rec); }
inline py::object unisolate(py::handle rec, py::handle log, bool site_gone) {
    return ref.attr("unisolate")(rec, log, py::arg("site_gone") = site_gone);
}
inline py::object set_limits(py::handle rec, py::handle lim) { return ref.attr("set_limits")(rec, lim); }
inline void repoint_php(py::handle rec, py::handle php, py::handle inc, py::handle log) {
    ref.attr("repoint_php")(rec, php, inc, log);
}
// False when the record changed.
inline bool ftp_ok(py::handle rec) { return py_truth(ref.attr("ftp_ok")(rec)); }
inline void reconcile(py::handle st) { ref.attr("reconcile")(st); }
inline py::object usage(py::handle recs, double interval) { return ref.attr("usage")(recs, interval); }

// ---- live usage -------------------------------------------------------------------------------

inline py::object read_cg(py::handle sid) { return ref.attr("read_cg")(sid); }
inline py::object cgroup_folder(py::handle sid) { return ref.attr("_cg")(sid); }
inline py::object kv(const std::string& path) { return ref.attr("_kv")(path); }
inline py::object int_of(const std::string& path) { return ref.attr("_int")(path); }

}  // namespace pf::pf_core
