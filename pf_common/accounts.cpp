// User and group lookups through the system's name service.
#include <optional>

#include "system/errors.h"
#include "system/name_service.h"
#include "pf_common/common.h"

namespace pf::common {
namespace {

// A NUL would make the lookup ask for a shorter, different name.
void check_name(const std::string& name) {
    if (name.find('\0') != std::string::npos) throw ValueError("embedded null character");
}

py::object uid_of(const std::string& user) {
    check_name(user);
    std::optional<UserEntry> found;
    {
        py::gil_scoped_release unlocked;  // the name service may ask a remote source
        or_throw(find_user(user, found), "getpwnam_r");
    }
    if (!found) return py::none();
    return py::int_(found->uid);
}

py::object gid_of(const std::string& group) {
    check_name(group);
    std::optional<GroupEntry> found;
    {
        py::gil_scoped_release unlocked;
        or_throw(find_group(group, found), "getgrnam_r");
    }
    if (!found) return py::none();
    return py::int_(found->gid);
}

}  // namespace

void register_accounts(py::module_& m) {
    m.def("uid_of", &uid_of, "The uid of a user, or None.", py::arg("user"));
    m.def("gid_of", &gid_of, "The gid of a group, or None.", py::arg("group"));
}

}  // namespace pf::common
