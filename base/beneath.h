#pragma once
// Reaching an entry below a folder without following any symbolic link on the way: the safe
// way for root to touch paths inside a folder that another user controls.
#include <string>
#include <string_view>
#include <utility>

#include "base/unique_fd.h"

namespace pf {

// Open the folder `rel` below `dir_fd` ("" or "." is `dir_fd` itself, reopened). Every component
// is opened with O_NOFOLLOW|O_DIRECTORY relative to the one before; ".." is refused (EXDEV).
UniqueFd open_dir_beneath_at(int dir_fd, std::string_view rel);

// The folder that holds the last component of `rel` (opened as above) and that component's
// name. `rel` must name something below `dir_fd` (EINVAL otherwise).
std::pair<UniqueFd, std::string> open_parent_beneath_at(int dir_fd, std::string_view rel);

// `rel` as a path relative to `root`: "" when `path` is `root` itself, the rest after
// "root/" when it lies below; false when it lies elsewhere.
bool relative_to(std::string_view root, std::string_view path, std::string& rel);

}  // namespace pf
