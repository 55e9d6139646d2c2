// Site users' uids, told by the name of the account that holds them.
#include "pf_core/resources/site_user_uid.h"

#include <algorithm>
#include <optional>
#include <string>

#include "binding/interp.h"
#include "system/name_service.h"

namespace pf::core {
namespace {

namespace py = pybind11;

bool named_as_site_user(const std::string& name) {
    static const std::string prefix = "pf_";
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
    return std::all_of(name.begin() + prefix.size(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_site_user_uid(uid_t uid) {
    std::optional<UserEntry> holder;
    {
        py::gil_scoped_release unlocked;  // the name service may ask a remote source
        holder = find_user(uid);
    }
    return holder && named_as_site_user(holder->name);
}

bool is_site_user_uid(py::handle uid) {
    const py::int_ id = py_int(uid);
    // (uid_t)-1 means "unchanged" to the system calls: no account holds it.
    if (id < py::int_(0) || !(id < py::int_(static_cast<uid_t>(-1)))) return false;
    return is_site_user_uid(id.cast<uid_t>());
}

}  // namespace pf::core
