// The site users' ids: the range SITE_IDS of their own, handed out upward and never twice; the
// highest handed out is kept in WORK's ".site-ids". A package's account or a normal user's
// namespace never gets one, and a later site user never gets a former one's.
#include <optional>
#include <string>

#include "system/errors.h"
#include "system/file_io.h"
#include "system/site_ids.h"
#include "binding/interp.h"
#include "pf_core/resources/site_user.h"
#include "pf_core/resources/site_ids.h"
#include "system/name_service.h"

namespace pf::core {
namespace {

constexpr long long kHighestId = 4294967294LL;  // (uid_t)-1 means "unchanged" to chown

IdRange site_id_range() {
    py::object ids = pf_core::site_ids();
    if (py::len(ids) != 2) throw ValueError("SITE_IDS must be a pair (first, last).");
    long long first = py_int64(ids[py::int_(0)]), last = py_int64(ids[py::int_(1)]);
    if (first < 1 || first > last || last > kHighestId)
        throw ValueError("SITE_IDS must satisfy 1 <= first <= last <= " + std::to_string(kHighestId) + ".");
    return {uint64_t(first), uint64_t(last)};
}

std::string kept_file() { return pf_common::work() + "/.site-ids"; }

// `_new_site_id`(`user`): the uid and gid the new site user `user` takes. Changes nothing.
uint64_t new_site_id(const std::string& user) {
    const IdRange range = site_id_range();
    const std::string kept = kept_file();
    py::gil_scoped_release unlocked;  // the name service may ask a remote source
    return choose_site_id(range, kept, user);
}

// `_keep_site_id`(`id`): written before the user is made, so an isolation killed at any later
// point never hands the id out again.
void keep_site_id(uint64_t id) {
    const std::string path = kept_file();
    WholeFileWrite how;
    how.mode = 0600;
    how.remove_tmp_on_failure = true;
    py::gil_scoped_release unlocked;
    write_file_replacing(path, kept_id_text(id), how);
}

// `_remove_site_user`(`user`): its processes ended, the user, then its group when userdel left it
// (a system whose useradd does not pair users with groups). Neither removes any file of theirs.
// A user already gone is no error (a retry); processes the ending left, or userdel refusing (a
// process started since, the user database locked), are: the user would stay with its uid and
// whatever still runs as it.
void remove_site_user(py::object user) {
    pf_core::end_processes(user);
    if (pf_common::uid_of(user)) pf_common::run({"userdel", user}, Check::Yes);
    if (!pf_common::uid_of(user) && pf_common::gid_of(user)) pf_common::run({"groupdel", user}, Check::No);
}

}  // namespace

bool is_site_user_uid(uid_t uid) {
    if (site_id_range().holds(uid)) return true;
    std::optional<UserEntry> holder;
    {
        py::gil_scoped_release unlocked;  // the name service may ask a remote source
        or_throw(find_user(uid, holder), "getpwuid_r");
    }
    return holder && is_site_account_name(holder->name);
}

bool is_site_user_uid(py::handle uid) {
    const py::int_ id = py_int(uid);
    // (uid_t)-1 means "unchanged" to the system calls: no account holds it.
    if (id < py::int_(0) || !(id < py::int_(static_cast<uid_t>(-1)))) return false;
    return is_site_user_uid(id.cast<uid_t>());
}

void register_site_ids(py::module_& m) {
    m.def("_new_site_id", &new_site_id,
          "The uid and gid of a new site user: the next unused one of SITE_IDS, outside /etc/subuid and "
          "/etc/subgid. Refuses with a ValueError.",
          py::arg("user"));
    m.def("_keep_site_id", &keep_site_id, "Keep the highest site id handed out.", py::arg("id"));
    m.def("_remove_site_user", &remove_site_user, "End a site user's processes, remove the user and its group.",
          py::arg("user"));
}

}  // namespace pf::core
