#pragma once
// Reaching an entry below a folder without following any symbolic link on the way: the safe
// way for root to touch paths inside a folder that another user controls.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "system/unique_fd.h"

namespace pf {

// Open a site folder (or any path handed in from outside) as given, without following a link
// in its last component: "site/" and "site/." would follow a link named site, so trailing "/"
// and "/." are dropped first. `flags` gain O_NOFOLLOW and O_CLOEXEC.
UniqueFd open_no_follow(const std::string& path, int flags);

// The id of the mount an open entry lies on (statx's STATX_MNT_ID), or 0 where the kernel does
// not tell. A folder bind-mounted from the same file system has the device number of the folder
// around it, but a mount id of its own.
uint64_t mount_id(int fd);

// The status of `name` in `dir_fd` ("" for `dir_fd` itself), no link followed, with the id of
// the mount it lies on (0 where the kernel does not tell), in one call. 0, or -1 with errno.
int stat_entry(int dir_fd, const char* name, struct stat& st, uint64_t& mnt);

// Open the folder `rel` below `dir_fd` ("" or "." is `dir_fd` itself, reopened). Every component
// is opened with O_NOFOLLOW|O_DIRECTORY relative to the one before; ".." is refused (EXDEV).
UniqueFd open_dir_beneath_at(int dir_fd, std::string_view rel);

// `rel` as a path relative to `root`: "" when `path` is `root` itself, the rest after
// "root/" when it lies below (after "root" when that ends in "/", as find joins them); false
// when it lies elsewhere.
bool relative_to(std::string_view root, std::string_view path, std::string& rel);

// Opens the folders that hold a run of paths below one folder, each without following a link.
// The folders of one path are kept for the next, since paths in walk order share all but the
// last few: only the deepest stay open, and a shallower one is reached again through "..",
// checked against the inode it had, so each path costs the same at any depth. A folder replaced
// since it was opened is still the one that was reached safely.
class BeneathCursor {
public:
    // `kept`: the folders it holds open at most.
    explicit BeneathCursor(int dir_fd, size_t kept = 128) : dir_fd_(dir_fd), kept_(kept < 2 ? 2 : kept) {}
    // The folder that holds the last component of `rel` (opened as open_dir_beneath_at does)
    // and that component's name. The descriptor belongs to the cursor and stays valid until the
    // next call.
    std::pair<int, std::string> parent_at(std::string_view rel);

private:
    struct Level {
        std::string name;
        size_t end;  // where the name ends in text_
        dev_t dev;
        ino_t ino;
        UniqueFd fd;  // closed for all but the deepest levels
    };
    int fd_of(size_t depth);

    int dir_fd_;
    size_t kept_;
    uint64_t mnt_ = 0;
    bool mnt_known_ = false;
    std::string text_;  // the folders' names joined by "/"
    std::vector<Level> levels_;
    size_t first_open_ = 0;
};

}  // namespace pf
