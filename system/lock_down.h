#pragma once
// The lock-down: hands the web server's entries of a site folder to the site user and narrows
// the modes of what the site user owns. One walk does what these four find runs do, in order:
//   find P -xdev [-cnewer N] \( -user WEB -o -user USER ! -group WEB \) -exec chown -h USER:WEB {} +
//   find P -xdev [-cnewer N] -user USER -type d -exec chmod u+rwx,g=x,o= {} +
//   find P -xdev [-cnewer N] -user USER -type f ( private names ) -exec chmod u+rw,g=,o= {} +
//   find P -xdev [-cnewer N] -user USER -type f ! ( private names ) -exec chmod u+rw,g=r,o= {} +
// but through descriptors, so that no link below P is ever followed, and without touching a mount
// point below P (find -xdev would still change the mounted folder's root).
#include <sys/types.h>
#include <time.h>

#include <optional>
#include <string>
#include <vector>

namespace pf {

struct LockDownPlan {
    std::optional<uid_t> site_uid;
    std::optional<uid_t> take_from;  // owner whose entries are handed to the site user
    std::optional<gid_t> web_gid;
    std::optional<timespec> newer;   // only entries whose status changed after this
    std::vector<std::string> private_names;  // find -name patterns of the files kept from the group
};

// The modification time of the reference file -cnewer reads; nothing when it is missing (find
// then stops before it starts).
std::optional<timespec> reference_time(const std::string& stamp);

// Walks `path` on the shared workers, each entry meeting the four runs' steps in order on one
// of them.
void lock_down_tree(const std::string& path, const LockDownPlan& plan);

}  // namespace pf
