#include "system/name_service.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <vector>

#include "system/errors.h"

namespace pf {
namespace {

// The get*_r functions report "not found" as a null result with one of these codes.
bool is_not_found(int rc) {
    return rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM;
}

// One get*_r call with a buffer that grows until the entry fits.
template <class Entry, class Call>
const Entry* look_up(Entry& entry, std::vector<char>& buf, const char* what, Call call) {
    Entry* found = nullptr;
    int rc;
    while ((rc = call(&entry, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
    if (found) return found;
    if (is_not_found(rc)) return nullptr;
    throw SysError(rc, what);
}

std::optional<UserEntry> user_entry(const passwd* pw) {
    if (!pw) return std::nullopt;
    return UserEntry{pw->pw_uid, pw->pw_gid, pw->pw_name ? pw->pw_name : "", pw->pw_shell ? pw->pw_shell : ""};
}

std::optional<GroupEntry> group_entry(const group* gr) {
    if (!gr) return std::nullopt;
    return GroupEntry{gr->gr_gid, gr->gr_name ? gr->gr_name : ""};
}

// Every entry of one enumeration: `next` is a get*ent_r call; its "no more" is ENOENT.
template <class Entry, class Result, class Next>
std::vector<Result> every_entry(const char* what, Next next, Result (*convert)(const Entry*)) {
    std::vector<Result> all;
    std::vector<char> buf(16384);
    Entry entry;
    for (;;) {
        Entry* found = nullptr;
        int rc = next(&entry, buf.data(), buf.size(), &found);
        if (rc == ERANGE) {
            buf.resize(buf.size() * 2);  // the same entry comes again
            continue;
        }
        if (!found) {
            if (rc == 0 || rc == ENOENT) return all;
            throw SysError(rc, what);
        }
        all.push_back(convert(found));
    }
}

UserEntry user_of(const passwd* pw) { return *user_entry(pw); }
GroupEntry group_of(const group* gr) { return *group_entry(gr); }

}  // namespace

std::optional<UserEntry> find_user(const std::string& name) {
    std::vector<char> buf(16384);
    passwd pw;
    return user_entry(look_up(pw, buf, "getpwnam_r", [&](passwd* e, char* b, size_t n, passwd** r) {
        return getpwnam_r(name.c_str(), e, b, n, r);
    }));
}

std::optional<UserEntry> find_user(uid_t uid) {
    std::vector<char> buf(16384);
    passwd pw;
    return user_entry(look_up(pw, buf, "getpwuid_r", [&](passwd* e, char* b, size_t n, passwd** r) {
        return getpwuid_r(uid, e, b, n, r);
    }));
}

std::optional<GroupEntry> find_group(const std::string& name) {
    std::vector<char> buf(16384);
    group gr;
    return group_entry(look_up(gr, buf, "getgrnam_r", [&](group* e, char* b, size_t n, group** r) {
        return getgrnam_r(name.c_str(), e, b, n, r);
    }));
}

std::optional<GroupEntry> find_group(gid_t gid) {
    std::vector<char> buf(16384);
    group gr;
    return group_entry(look_up(gr, buf, "getgrgid_r", [&](group* e, char* b, size_t n, group** r) {
        return getgrgid_r(gid, e, b, n, r);
    }));
}

std::vector<UserEntry> all_users() {
    setpwent();
    struct End {
        ~End() { endpwent(); }
    } end;
    return every_entry<passwd, UserEntry>("getpwent_r", getpwent_r, &user_of);
}

std::vector<GroupEntry> all_groups() {
    setgrent();
    struct End {
        ~End() { endgrent(); }
    } end;
    return every_entry<group, GroupEntry>("getgrent_r", getgrent_r, &group_of);
}

}  // namespace pf
