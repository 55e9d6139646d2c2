#include "system/name_service.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <vector>

#include "system/errors.h"

namespace pf {
namespace {

// What differs between users and groups: the entry the get*_r functions fill, what this system
// keeps of it, and how an enumeration is opened and closed.
struct Users {
    using Raw = passwd;
    using Entry = UserEntry;
    static Entry kept(const passwd& pw) {
        return {pw.pw_uid, pw.pw_gid, pw.pw_name ? pw.pw_name : "", pw.pw_shell ? pw.pw_shell : ""};
    }
    static void open() { setpwent(); }
    static void close() { endpwent(); }
};

struct Groups {
    using Raw = group;
    using Entry = GroupEntry;
    static Entry kept(const group& gr) { return {gr.gr_gid, gr.gr_name ? gr.gr_name : ""}; }
    static void open() { setgrent(); }
    static void close() { endgrent(); }
};

// The one get*_r call: `call(entry, buf, size, &found)` again with a buffer twice as large while
// the entry does not fit (an enumeration hands the same entry again after ERANGE). The entry, or
// nullptr with the call's code in `rc`.
template <class Kind, class Call>
const typename Kind::Raw* fetch(typename Kind::Raw& entry, std::vector<char>& buf, int& rc, Call call) {
    typename Kind::Raw* found = nullptr;
    while ((rc = call(&entry, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
    return found;
}

constexpr size_t kFirstBuffer = 16384;

// One entry by name or id into `out`; 0 or -errno. The functions report "not found" as a null
// result with one of several codes, depending on the source.
template <class Kind, class Call>
int find_one(std::optional<typename Kind::Entry>& out, Call call) {
    std::vector<char> buf(kFirstBuffer);
    typename Kind::Raw entry;
    int rc;
    if (const auto* found = fetch<Kind>(entry, buf, rc, call)) {
        out = Kind::kept(*found);
        return 0;
    }
    if (rc != 0 && rc != ENOENT && rc != ESRCH && rc != EBADF && rc != EPERM) return -rc;
    out.reset();
    return 0;
}

// Every entry of one enumeration; its "no more" is ENOENT.
template <class Kind, class Call>
std::vector<typename Kind::Entry> every_entry(const char* what, Call next) {
    Kind::open();
    struct End {
        ~End() { Kind::close(); }
    } end;
    std::vector<typename Kind::Entry> all;
    std::vector<char> buf(kFirstBuffer);
    typename Kind::Raw entry;
    int rc;
    while (const auto* found = fetch<Kind>(entry, buf, rc, next)) all.push_back(Kind::kept(*found));
    if (rc == 0 || rc == ENOENT) return all;
    throw SysError(rc, what);
}

}  // namespace

int find_user(const std::string& name, std::optional<UserEntry>& out) {
    return find_one<Users>(out, [&](auto... found) { return getpwnam_r(name.c_str(), found...); });
}

int find_user(uid_t uid, std::optional<UserEntry>& out) {
    return find_one<Users>(out, [&](auto... found) { return getpwuid_r(uid, found...); });
}

int find_group(const std::string& name, std::optional<GroupEntry>& out) {
    return find_one<Groups>(out, [&](auto... found) { return getgrnam_r(name.c_str(), found...); });
}

int find_group(gid_t gid, std::optional<GroupEntry>& out) {
    return find_one<Groups>(out, [&](auto... found) { return getgrgid_r(gid, found...); });
}

std::vector<UserEntry> all_users() {
    return every_entry<Users>("getpwent_r", getpwent_r);
}

std::vector<GroupEntry> all_groups() {
    return every_entry<Groups>("getgrent_r", getgrent_r);
}

}  // namespace pf
