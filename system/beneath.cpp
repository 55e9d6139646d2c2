#include "system/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "system/errors.h"

namespace pf {
namespace {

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

uint64_t mount_id(int fd) {
    struct statx sx;
    if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) != 0) return 0;
    if (!(sx.stx_mask & STATX_MNT_ID)) return 0;
    return sx.stx_mnt_id;
}

int stat_entry(int dir_fd, const char* name, struct stat& st, uint64_t& mnt) {
    const int flags = AT_SYMLINK_NOFOLLOW | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
    struct statx sx;
    if (statx(dir_fd, name, flags, STATX_BASIC_STATS | STATX_MNT_ID, &sx) != 0) {
        if (errno != ENOSYS) return -1;
        mnt = 0;
        return fstatat(dir_fd, name, &st, flags);
    }
    st = {};
    st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st.st_ino = sx.stx_ino;
    st.st_mode = sx.stx_mode;
    st.st_nlink = sx.stx_nlink;
    st.st_uid = sx.stx_uid;
    st.st_gid = sx.stx_gid;
    st.st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
    st.st_size = off_t(sx.stx_size);
    st.st_blksize = blksize_t(sx.stx_blksize);
    st.st_blocks = blkcnt_t(sx.stx_blocks);
    st.st_atim = {time_t(sx.stx_atime.tv_sec), long(sx.stx_atime.tv_nsec)};
    st.st_mtim = {time_t(sx.stx_mtime.tv_sec), long(sx.stx_mtime.tv_nsec)};
    st.st_ctim = {time_t(sx.stx_ctime.tv_sec), long(sx.stx_ctime.tv_nsec)};
    mnt = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0;
    return 0;
}

UniqueFd open_dir_beneath_at(int dir_fd, std::string_view rel) {
    auto parts = components(rel);
    return open_dirs_at(dir_fd, parts, parts.size(), rel);
}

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

std::pair<int, std::string> BeneathCursor::parent_at(std::string_view rel) {
    // Keep the levels whose names `rel` begins with, byte for byte.
    size_t m = 0;
    const size_t n = std::min(rel.size(), text_.size());
    while (m < n && rel[m] == text_[m]) ++m;
    size_t keep = 0;
    while (keep < levels_.size() && levels_[keep].end <= m && levels_[keep].end < rel.size() &&
           rel[levels_[keep].end] == '/')
        ++keep;
    if (!mnt_known_) {
        mnt_ = mount_id(dir_fd_);
        mnt_known_ = true;
    }
    int cur = keep == 0 ? dir_fd_ : fd_of(keep - 1);
    if (cur < 0) keep = 0, cur = dir_fd_;  // moved meanwhile: start again from the top
    auto rest = components(keep == 0 ? rel : rel.substr(levels_[keep - 1].end + 1));
    if (rest.empty()) throw SysError(EINVAL, "open", std::string(rel));
    levels_.resize(keep);
    text_.resize(keep == 0 ? 0 : levels_.back().end);
    first_open_ = std::min(first_open_, levels_.size());
    for (size_t i = 0; i + 1 < rest.size(); ++i) {
        UniqueFd next(openat(cur, rest[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (!next || fstat(next.get(), &st) != 0) throw_errno("open", std::string(rel));
        // A mount point below the top is not entered, whatever is mounted there.
        if (mount_id(next.get()) != mnt_) throw SysError(EXDEV, "open", std::string(rel));
        if (!text_.empty()) text_ += '/';
        text_ += rest[i];
        cur = next.get();
        levels_.push_back(Level{rest[i], text_.size(), st.st_dev, st.st_ino, std::move(next)});
        if (levels_.size() - first_open_ > kept_) levels_[first_open_++].fd.reset();
    }
    return {cur, rest.back()};
}

// The descriptor of the folder at `depth`, reached again through ".." from the shallowest one
// still open when it was closed; -1 when a folder on the way is not the one reached before.
int BeneathCursor::fd_of(size_t depth) {
    if (levels_[depth].fd) return levels_[depth].fd.get();
    int from = levels_[first_open_].fd.get();
    UniqueFd up;
    for (size_t d = first_open_; d-- > depth;) {
        UniqueFd next(openat(from, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat st;
        if (!next || fstat(next.get(), &st) != 0 || st.st_dev != levels_[d].dev || st.st_ino != levels_[d].ino)
            return -1;
        up = std::move(next);
        from = up.get();
    }
    levels_[depth].fd = std::move(up);
    first_open_ = depth;
    return levels_[depth].fd.get();
}

}  // namespace pf
