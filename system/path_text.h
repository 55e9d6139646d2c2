#pragma once
// Paths as texts, where no file is looked at.
#include <string>
#include <string_view>

namespace pf {

// `path` without the slashes it ends in; "/" (however many) stays "/", as the root it names.
inline std::string_view without_trailing_slashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
}

// `path` with repeated "/", "." components and trailing "/" dropped: the spellings that name the
// same entry whatever lies on the way. ".." stays, since through a link it leads elsewhere.
inline std::string without_empty_steps(std::string_view path) {
    std::string out;
    if (!path.empty() && path.front() == '/') out = "/";
    while (!path.empty()) {
        const size_t slash = path.find('/');
        const std::string_view step = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (step.empty() || step == ".") continue;
        if (!out.empty() && out.back() != '/') out += '/';
        out += step;
    }
    return out.empty() ? "." : out;
}

}  // namespace pf
