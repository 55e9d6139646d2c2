#pragma once
// Paths as texts, where no file is looked at.
#include <string>
#include <string_view>
#include <vector>

namespace pf {

// The "/"-separated steps of a path in order, the empty ones that a leading, trailing or
// repeated "/" leaves included, so each reader decides what they mean:
//     PathSteps steps(path);
//     for (std::string_view step; steps.next(step);) ...
class PathSteps {
public:
    explicit PathSteps(std::string_view path) : rest_(path) {}
    // The next step into `step`; false after the last.
    bool next(std::string_view& step) {
        if (done_) return false;
        const size_t slash = rest_.find('/');
        step = rest_.substr(0, slash);
        if (slash == std::string_view::npos) {
            done_ = true;
        } else {
            rest_.remove_prefix(slash + 1);
        }
        return true;
    }

private:
    std::string_view rest_;
    bool done_ = false;
};

// `path` without the slashes it ends in; "/" (however many) stays "/", as the root it names.
inline std::string_view without_trailing_slashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
}

// The name find's -name matches for a path: the last component, trailing "/" dropped.
inline std::string_view base_name(std::string_view path) {
    path = without_trailing_slashes(path);
    if (path == "/") return path;
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The folder part of a path, as os.path.dirname gives it for an absolute path.
inline std::string folder_of(std::string_view path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return "";
    return std::string(without_trailing_slashes(path.substr(0, slash + 1)));
}

// A folder's text ending in exactly one slash, so that a prefix test stops at a whole name.
inline std::string with_one_slash(std::string_view path) {
    std::string out(without_trailing_slashes(path));
    if (out.empty() || out.back() != '/') out += '/';
    return out;
}

// `path` with repeated "/", "." components and trailing "/" dropped: the spellings that name the
// same entry whatever lies on the way. ".." stays, since through a link it leads elsewhere.
inline std::string without_empty_steps(std::string_view path) {
    std::string out;
    if (!path.empty() && path.front() == '/') out = "/";
    PathSteps steps(path);
    for (std::string_view step; steps.next(step);) {
        if (step.empty() || step == ".") continue;
        if (!out.empty() && out.back() != '/') out += '/';
        out += step;
    }
    return out.empty() ? "." : out;
}

// Whether a ".." step is on `path`: where it leads depends on the links the text does not show.
inline bool has_parent_step(std::string_view path) {
    PathSteps steps(path);
    for (std::string_view step; steps.next(step);)
        if (step == "..") return true;
    return false;
}

// `path` as os.path.abspath gives it with `cwd` as the current folder: a relative path joined
// to `cwd`, then "." steps and repeated "/" dropped and each ".." taking the step before it away
// (at the root it stays there), no link looked at. Exactly two leading slashes stay, as POSIX
// leaves their meaning open; three or more fold to one.
inline std::string folded(std::string_view path, std::string_view cwd) {
    std::string whole;
    if (path.empty() || path.front() != '/') {
        whole = cwd;
        if (whole.empty() || whole.back() != '/') whole += '/';  // "/" and "x" make "/x"
    }
    whole += path;
    size_t lead = 0;
    while (lead < whole.size() && whole[lead] == '/') ++lead;
    std::vector<std::string_view> kept;
    PathSteps steps(std::string_view(whole).substr(lead));
    for (std::string_view step; steps.next(step);) {
        if (step == "..") {
            if (!kept.empty()) kept.pop_back();
        } else if (!step.empty() && step != ".") {
            kept.push_back(step);
        }
    }
    std::string out = lead == 2 ? "//" : "/";
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i) out += '/';
        out += kept[i];
    }
    return out;
}

}  // namespace pf
