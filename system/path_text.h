#pragma once
// Paths as texts, where no file is looked at.
#include <string_view>

namespace pf {

// `path` without the slashes it ends in; "/" (however many) stays "/", as the root it names.
inline std::string_view without_trailing_slashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
}

}  // namespace pf
