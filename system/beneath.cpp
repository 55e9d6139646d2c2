#include "system/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace pf {

bool relative_to(std::string_view root, std::string_view path, std::string& rel) {
    if (path == root) {
        rel.clear();
        return true;
    }
    if (path.size() <= root.size() || path.substr(0, root.size()) != root) return false;
    if (!root.empty() && root.back() == '/') {
        rel = std::string(path.substr(root.size()));
        return true;
    }
    if (path[root.size()] != '/') return false;
    rel = std::string(path.substr(root.size() + 1));
    return true;
}

std::string path_below(std::string_view root, std::string_view rel) {
    std::string path(root);
    if (path.empty() || path.back() != '/') path += '/';
    path += rel;
    return path;
}

int BeneathCursor::parent_at(std::string_view rel, int& dir, std::string& name) {
    constexpr unsigned kFlags = kResolveStayOnMount | kResolvePathOnly;
    // Keep the levels whose names `rel` begins with, byte for byte.
    size_t m = 0;
    const size_t n = std::min(rel.size(), text_.size());
    while (m < n && rel[m] == text_[m]) ++m;
    size_t keep = 0;
    while (keep < levels_.size() && levels_[keep].end <= m && levels_[keep].end < rel.size() &&
           rel[levels_[keep].end] == '/')
        ++keep;
    int cur = keep == 0 ? dir_fd_ : fd_of(keep - 1);
    if (cur < 0) keep = 0, cur = dir_fd_;  // moved meanwhile: start again from the top
    if (int r = split_beneath(keep == 0 ? rel : rel.substr(levels_[keep - 1].end + 1), rest_); r < 0) return r;
    if (rest_.empty()) return -EINVAL;
    levels_.resize(keep);
    text_.resize(keep == 0 ? 0 : levels_.back().end);
    first_open_ = std::min(first_open_, levels_.size());
    for (size_t i = 0; i + 1 < rest_.size(); ++i) {
        UniqueFd next;
        struct stat st;
        if (int r = resolve_step_at(cur, rest_[i].c_str(), kFlags, start_, next, st); r < 0) return r;
        if (!text_.empty()) text_ += '/';
        text_ += rest_[i];
        cur = next.get();
        levels_.push_back(Level{rest_[i], text_.size(), st.st_dev, st.st_ino, std::move(next)});
        if (levels_.size() - first_open_ > kept_) levels_[first_open_++].fd.reset();
    }
    dir = cur;
    name = std::move(rest_.back());
    return 0;
}

// The descriptor of the folder at `depth` (the cursor's), reached again through ".." from the
// shallowest one still open when it was closed; -errno, -ESTALE when a folder on the way is not
// the one reached before.
int BeneathCursor::fd_of(size_t depth) {
    if (levels_[depth].fd) return levels_[depth].fd.get();
    int from = levels_[first_open_].fd.get();
    UniqueFd up;
    for (size_t d = first_open_; d-- > depth;) {
        struct stat expected {};
        expected.st_dev = levels_[d].dev;
        expected.st_ino = levels_[d].ino;
        UniqueFd next;
        if (int r = resolve_up_at(from, expected, kResolvePathOnly, next); r < 0) return r;
        up = std::move(next);
        from = up.get();
    }
    levels_[depth].fd = std::move(up);
    first_open_ = depth;
    return levels_[depth].fd.get();
}

}  // namespace pf
