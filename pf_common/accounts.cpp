// User and group lookups through the system's name service.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/errors.h"
#include "pf_common/common.h"

namespace pf::common {
namespace {

// getpwnam_r and getgrnam_r report "not found" as a null result with one of these codes.
bool is_not_found(int rc) {
    return rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM;
}

// A NUL would make the lookup ask for a shorter, different name.
void check_name(const std::string& name) {
    if (name.find('\0') != std::string::npos) throw ValueError("embedded null character");
}

py::object uid_of(const std::string& user) {
    check_name(user);
    std::vector<char> buf(16384);
    passwd pw, *found = nullptr;
    int rc;
    {
        py::gil_scoped_release unlocked;  // the name service may ask a remote source
        while ((rc = getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE)
            buf.resize(buf.size() * 2);
    }
    if (found) return py::int_(found->pw_uid);
    if (is_not_found(rc)) return py::none();
    throw SysError(rc, "getpwnam_r");
}

py::object gid_of(const std::string& group) {
    check_name(group);
    std::vector<char> buf(16384);
    struct group gr, *found = nullptr;
    int rc;
    {
        py::gil_scoped_release unlocked;
        while ((rc = getgrnam_r(group.c_str(), &gr, buf.data(), buf.size(), &found)) == ERANGE)
            buf.resize(buf.size() * 2);
    }
    if (found) return py::int_(found->gr_gid);
    if (is_not_found(rc)) return py::none();
    throw SysError(rc, "getgrnam_r");
}

}  // namespace

void register_accounts(py::module_& m) {
    m.def("uid_of", &uid_of, "The uid of a user, or None.", py::arg("user"));
    m.def("gid_of", &gid_of, "The gid of a group, or None.", py::arg("group"));
}

}  // namespace pf::common
