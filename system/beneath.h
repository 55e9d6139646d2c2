#pragma once
// Reaching an entry below a folder without following any symbolic link on the way: the safe
// way for root to touch paths inside a folder that another user controls.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "system/resolve.h"
#include "system/unique_fd.h"

namespace pf {

// `rel` as a path relative to `root`: "" when `path` is `root` itself, the rest after
// "root/" when it lies below (after "root" when that ends in "/", as find joins them); false
// when it lies elsewhere.
bool relative_to(std::string_view root, std::string_view path, std::string& rel);
// The other way: the path of `rel` (not "") below `root`, joined as the tree walk and find join
// them ("/" between, unless `root` ends in one).
std::string path_below(std::string_view root, std::string_view rel);

// Opens the folders that hold a run of paths below one folder, each without following a link.
// The folders of one path are kept for the next, since paths in walk order share all but the
// last few: only the deepest stay open, and a shallower one is reached again through "..",
// checked against the inode it had, so each path costs the same at any depth. A folder replaced
// since it was opened is still the one that was reached safely.
class BeneathCursor {
public:
    // `kept`: the folders it holds open at most.
    explicit BeneathCursor(int dir_fd, size_t kept = 128)
        : dir_fd_(dir_fd), kept_(kept < 2 ? 2 : kept), start_(dir_fd) {}
    // The folder that holds the last component of `rel` (resolved as resolve_beneath_at does,
    // staying on the mount of `dir_fd`) into `dir`, and that component's name into `name`; 0 or
    // -errno. The descriptor belongs to the cursor and stays valid until the next call.
    [[nodiscard]] int parent_at(std::string_view rel, int& dir, std::string& name);
    // The mount of `dir_fd`, which the cursor stays on.
    const StartMount& start() const { return start_; }

private:
    struct Level {
        std::string name;
        size_t end;  // where the name ends in text_
        dev_t dev;
        ino_t ino;
        UniqueFd fd;  // closed for all but the deepest levels
    };
    [[nodiscard]] int fd_of(size_t depth);

    std::vector<std::string> rest_;  // the components still to open, kept for its capacity

    int dir_fd_;
    size_t kept_;
    StartMount start_;
    std::string text_;  // the folders' names joined by "/"
    std::vector<Level> levels_;
    size_t first_open_ = 0;
};

}  // namespace pf
