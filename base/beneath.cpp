/*
 * Opens folders below a descriptor one path component at a time with O_NOFOLLOW, so no symbolic
 * link is followed on the way. Paths are first split into components, which drops empty and "."
 * components and refuses "..". One function opens every component and another all but the last,
 * handing back the last name. BeneathCursor::parent_at keeps the folders it opened for the
 * previous path and reopens only the components where the new path differs. relative_to compares
 * text only and touches no file.
 */
#include "base/beneath.h"

#include <fcntl.h>

#include <vector>

#include "base/errors.h"

namespace pf {
namespace {

// Folders a cursor keeps open; deeper ones are opened again for each path.
constexpr size_t kKeptFolders = 64;

// Splits on "/" and keeps only real names: "a//./b/" gives ["a", "b"], while "", "." and "/" give
// an empty list. The loop runs while i <= size, so the empty piece after a trailing slash is also
// looked at.
std::vector<std::string> components(std::string_view rel) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i <= rel.size()) {
        size_t j = rel.find('/', i);
        if (j == std::string_view::npos) j = rel.size();
        std::string_view c = rel.substr(i, j - i);
        if (c == "..") throw SysError(EXDEV, "open", std::string(rel));
        if (!c.empty() && c != ".") out.emplace_back(c);
        i = j + 1;
    }
    return out;
}

// Reopening `dir_fd` as "." means the result is a new descriptor even when `count` is 0. Each step
// replaces `cur`, so at most two descriptors are open at once. A symbolic link among the first
// `count` parts makes openat fail, and that throws.
UniqueFd open_dirs_at(int dir_fd, const std::vector<std::string>& parts, size_t count, std::string_view rel) {
    UniqueFd cur(openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!cur) throw_errno("open", std::string(rel));
    for (size_t i = 0; i < count; ++i) {
        UniqueFd next(openat(cur.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) throw_errno("open", std::string(rel));
        cur = std::move(next);
    }
    return cur;
}

}  // namespace

// Trailing "/" and "/." are stripped so that O_NOFOLLOW applies to the last real name: "x/link/."
// becomes "x/link", and "/" stays "/". Components before the last one are still resolved normally.
UniqueFd open_no_follow(const std::string& path, int flags) {
    std::string_view p(path);
    for (;;) {
        if (p.size() > 1 && p.back() == '/') {
            p.remove_suffix(1);
        } else if (p.size() > 2 && p.substr(p.size() - 2) == "/.") {
            p.remove_suffix(2);
        } else {
            break;
        }
    }
    return UniqueFd(open(std::string(p).c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
}

UniqueFd open_dir_beneath_at(int dir_fd, std::string_view rel) {
    auto parts = components(rel);
    return open_dirs_at(dir_fd, parts, parts.size(), rel);
}

std::pair<UniqueFd, std::string> open_parent_beneath_at(int dir_fd, std::string_view rel) {
    auto parts = components(rel);
    // Raised for "", "." or "/", which name `dir_fd` itself and have no parent below it.
    if (parts.empty()) throw SysError(EINVAL, "open", std::string(rel));
    UniqueFd parent = open_dirs_at(dir_fd, parts, parts.size() - 1, rel);
    return {std::move(parent), parts.back()};
}

// Root "/srv" with path "/srv/a" gives "a", but "/srvx" is refused because the character after the
// root is not "/". A root that already ends in "/" needs no separator check.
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

// names_[k] and fds_[k] hold the folder reached through parts[0..k]. `keep` counts how many of
// those still match, and the deeper cached entries are dropped. Going from "a/b/c/x" to "a/b/d/y"
// keeps a and a/b and opens only d. Past kKeptFolders levels, each newly opened folder replaces
// deep_ and is not cached. The returned descriptor still belongs to the cursor and stays valid
// only until the next call.
std::pair<int, std::string> BeneathCursor::parent_at(std::string_view rel) {
    auto parts = components(rel);
    if (parts.empty()) throw SysError(EINVAL, "open", std::string(rel));
    const size_t want = parts.size() - 1;
    size_t keep = 0;
    while (keep < names_.size() && keep < want && names_[keep] == parts[keep]) ++keep;
    names_.resize(keep);
    fds_.resize(keep);
    int cur = keep == 0 ? dir_fd_ : fds_.back().get();
    for (size_t i = keep; i < want; ++i) {
        UniqueFd next(openat(cur, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) throw_errno("open", std::string(rel));
        if (fds_.size() < kKeptFolders) {
            names_.push_back(parts[i]);
            fds_.push_back(std::move(next));
            cur = fds_.back().get();
        } else {
            deep_ = std::move(next);
            cur = deep_.get();
        }
    }
    return {cur, parts.back()};
}

}  // namespace pf
