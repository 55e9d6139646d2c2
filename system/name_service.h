#pragma once
// User and group entries through the system's name service (files, LDAP, ...): the one place
// that calls the get*_r functions. The service may ask a remote source, so callers holding the
// interpreter lock release it around these.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace pf {

struct UserEntry {
    uid_t uid;
    gid_t gid;  // the primary group
    std::string name;
    std::string shell;
};

struct GroupEntry {
    gid_t gid;
    std::string name;
};

// 0 with `out` set to the entry, or to nullopt when there is none; -errno for any other failure
// of the service (`out` left alone). A caller that cannot go on throws that with or_throw.
[[nodiscard]] int find_user(const std::string& name, std::optional<UserEntry>& out);
[[nodiscard]] int find_user(uid_t uid, std::optional<UserEntry>& out);
[[nodiscard]] int find_group(const std::string& name, std::optional<GroupEntry>& out);
[[nodiscard]] int find_group(gid_t gid, std::optional<GroupEntry>& out);

// Every entry the service lists (a source set up not to list its entries adds none). A failure
// throws SysError: a list with entries missing would be taken for the whole of it.
std::vector<UserEntry> all_users();
std::vector<GroupEntry> all_groups();

}  // namespace pf
