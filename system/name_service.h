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

// The entry, or nullopt when there is none. Any other failure of the service throws SysError.
std::optional<UserEntry> find_user(const std::string& name);
std::optional<UserEntry> find_user(uid_t uid);
std::optional<GroupEntry> find_group(const std::string& name);
std::optional<GroupEntry> find_group(gid_t gid);

// Every entry the service lists (a source set up not to list its entries adds none).
std::vector<UserEntry> all_users();
std::vector<GroupEntry> all_groups();

}  // namespace pf
