#pragma once
// The lock-down: hands the web server's entries of a site folder to the site user and narrows
// the modes of what the site user owns. One walk does what these four find runs do, in order:
//   find P -xdev [-cnewer N] \( -user WEB -o -user USER ! -group WEB \) -exec chown -h USER:WEB {} +
//   find P -xdev [-cnewer N] -user USER -type d -exec chmod u+rwx,g=x,o= {} +
//   find P -xdev [-cnewer N] -user USER -type f ( private names ) -exec chmod u+rw,g=,o= {} +
//   find P -xdev [-cnewer N] -user USER -type f ! ( private names ) -exec chmod u+rw,g=r,o= {} +
// but through descriptors, so that no link below P is ever followed, and without touching a mount
// point below P (find -xdev would still change the mounted folder's root). It also differs in
// three ways: an entry the site user already owns gets its narrowed mode before the web server's
// group (a while before it, where the narrowing took bits from its group: a permission check
// begun before the narrowing must not meet the new group); a file the site user owned before
// the walk keeps the group out (u+rw,g=,o=) when its mode let only its owner read it and its
// name is not of a media type (media_types); and a
// folder the site user owned before the walk gets the group's search bit only when its mode let
// its group or others in (a 0700 folder stays 0700).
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
    std::vector<std::string> media_types;    // name extensions, without the dot, of what a page shows
};

// The modification time of the reference file -cnewer reads; nothing when it is missing (find
// then stops before it starts).
std::optional<timespec> reference_time(const std::string& stamp);

// Walks `path` on the shared workers, each entry meeting the four runs' steps in order on one
// of them. Nothing when every entry is as wanted; else the sentence that tells how many entries
// could not be changed or reached (a refused owner or mode change, an immutable file, a folder
// that could not be opened or listed) and the first of them. An entry gone meanwhile, a link or
// mount point not followed, or one left alone because it changed under the walk is no failure.
std::optional<std::string> lock_down_tree(const std::string& path, const LockDownPlan& plan);

// Moments of one entry's turn at which a test may stop the walk (system/test_pause.h).
enum class LockDownStage : int {
    met = 0,        // the walk has read the entry's status; nothing read again or changed yet
    owner_set = 1,  // handed to the site user and looked at once for a new link
    waiting = 2,    // narrowed and looked at twice; now waits for its last look
    held = 3,       // the site user's own entry narrowed, its group its own until the hold ends
};

}  // namespace pf
