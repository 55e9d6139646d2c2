#pragma once
// The one way this system reaches a folder below another through descriptors: component by
// component, each opened relative to the one before with O_NOFOLLOW, so a symbolic link that
// another user planted anywhere on the way leads nowhere. ".." is never taken by name; going back
// up is resolve_up_at, which checks that it arrived where it came from. Every function returns 0
// or -errno (system/errors.h).
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "system/unique_fd.h"

namespace pf {

// The status of `name` in `dir_fd` ("" for `dir_fd` itself), no link followed, with the id of
// the mount it lies on (0 where the kernel does not tell), in one call.
[[nodiscard]] int stat_entry(int dir_fd, const char* name, struct stat& st, uint64_t& mnt);

// The mount a walk or a resolution starts on, and the one test of whether what it meets lies on
// it. A folder bind-mounted from the same file system has the device number of the folder
// around it, but a mount id of its own; another file system is always another mount, while an
// overlay's files report the device of the layer they come from. So the mount id decides where
// the kernel tells both, the device where it does not.
struct StartMount {
    dev_t dev = 0;
    uint64_t mnt = 0;  // 0 where the kernel does not tell

    StartMount() = default;
    StartMount(const struct stat& st, uint64_t mnt_id) : dev(st.st_dev), mnt(mnt_id) {}
    // The mount the open entry `fd` lies on; where its status cannot be read, none that anything
    // lies on.
    explicit StartMount(int fd);

    // A mount point, or an entry on another file system, given its status and mount id as
    // stat_entry reads them.
    bool outside(const struct stat& st, uint64_t mnt_id) const {
        return mnt != 0 && mnt_id != 0 ? mnt_id != mnt : st.st_dev != dev;
    }
};

// What differs between the resolver's users; combine with |.
enum ResolveFlags : unsigned {
    kResolveStayOnMount = 1u << 0,  // a folder outside the start's mount: -EXDEV
    kResolvePathOnly = 1u << 1,     // O_PATH descriptors: enough to go on from or to pin an entry
    kResolveTellLinks = 1u << 2,    // a link on the way is -ELOOP, any other non-folder -ENOTDIR
};

// The components of `rel` below a folder, "" and "." left out; -EXDEV for a ".." step.
[[nodiscard]] int split_beneath(std::string_view rel, std::vector<std::string>& parts);

// One step: the folder `name` in `dir_fd`, opened without following a link, with the status of
// what was opened (not of what the name held a moment earlier). With kResolveStayOnMount, it
// must lie on `start`. `st` is left alone where the folder could not be opened (with
// kResolveTellLinks it may then hold the entry's status), and cleared where it was opened but
// its status could not be read.
[[nodiscard]] int resolve_step_at(int dir_fd, const char* name, unsigned flags, const StartMount& start,
                                  UniqueFd& out, struct stat& st);

// The step back up: the folder above `dir_fd`, which must be the one `expected` describes
// (-ESTALE when it is another: it moved since it was left).
[[nodiscard]] int resolve_up_at(int dir_fd, const struct stat& expected, unsigned flags, UniqueFd& out);

// The folder `rel` below `dir_fd` ("" or "." is `dir_fd` itself, reopened). BeneathCursor
// stops at the folder holding the last component, step by step, to keep the folders it passed.
[[nodiscard]] int resolve_beneath_at(int dir_fd, std::string_view rel, unsigned flags, UniqueFd& out);

// A site folder (or any path handed in from outside) opened as given, without following a link
// in its last component: "site/" and "site/." would follow a link named site, so trailing "/"
// and "/." are dropped first. `flags` gain O_NOFOLLOW and O_CLOEXEC.
[[nodiscard]] int open_no_follow(const std::string& path, int flags, UniqueFd& out);

}  // namespace pf
