#pragma once
// An entry held by a descriptor of its own: every check and change made through it concerns the
// inode that was checked, whatever is renamed over its name meanwhile. Owners and modes change
// through the descriptor, never through a path.
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "system/tree_walk.h"
#include "system/unique_fd.h"

namespace pf {

class PinnedEntry {
public:
    // Pin `name` in `dir_fd` without following a link (O_PATH); an empty name pins what `dir_fd`
    // itself leads to. 0, or -errno: -ESTALE when `seen` is given and the name now leads to
    // another inode.
    [[nodiscard]] int pin_at(int dir_fd, const char* name, const struct stat* seen = nullptr);
    // Pin `path` as given, its last component not followed.
    [[nodiscard]] int pin_path(const std::string& path);
    // Pin an entry of a walk: its own descriptor when the walk holds one, else by name.
    [[nodiscard]] int pin(const TreeEntry& entry);

    const struct stat& st() const { return st_; }
    // The mount the entry lies on, as pin_at and pin_path found it (0 where the kernel does not
    // tell): a name that is a mount point pins the root of what is mounted there.
    uint64_t mnt() const { return mnt_; }

    // 0 or -errno. st() still shows the status from before the change.
    [[nodiscard]] int set_owner(uid_t uid, gid_t gid);
    // Read the status again: an owner change may clear set-user-ID and set-group-ID bits and
    // always moves the status change time.
    [[nodiscard]] int refresh();
    // 0 or -errno. A symbolic link's mode is never changed (-EOPNOTSUPP).
    [[nodiscard]] int set_mode(mode_t mode);

    // Where the entry is now, as the kernel names its descriptor ("" when it cannot tell): for a
    // message about an entry whose path the caller no longer holds.
    std::string where() const;

private:
    void hold(int fd, bool path_fd);

    UniqueFd owned_;
    int fd_ = -1;
    bool path_fd_ = false;
    struct stat st_ {};
    uint64_t mnt_ = 0;
};

}  // namespace pf
