#include "system/pinned_entry.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "system/resolve.h"

#ifndef __NR_fchmodat2
#define __NR_fchmodat2 452
#endif

namespace pf {

void PinnedEntry::hold(int fd, bool path_fd) {
    fd_ = fd;
    path_fd_ = path_fd;
}

int PinnedEntry::pin_at(int dir_fd, const char* name, const struct stat* seen) {
    // A duplicate of any descriptor changes its entry as an O_PATH one does, through AT_EMPTY_PATH.
    owned_.reset(*name ? openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC) : fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
    if (!owned_) return -errno;
    if (int r = stat_entry(owned_.get(), "", st_, mnt_); r < 0) return r;
    if (seen && (seen->st_dev != st_.st_dev || seen->st_ino != st_.st_ino)) return -ESTALE;
    hold(owned_.get(), true);
    return 0;
}

int PinnedEntry::pin_path(const std::string& path) {
    owned_.reset();
    if (int r = open_no_follow(path, O_PATH, owned_); r < 0) return r;
    if (int r = stat_entry(owned_.get(), "", st_, mnt_); r < 0) return r;
    hold(owned_.get(), true);
    return 0;
}

int PinnedEntry::pin(const TreeEntry& entry) {
    if (entry.self_fd < 0) return pin_at(entry.dir_fd, entry.name, &entry.st);
    owned_.reset();
    st_ = entry.st;
    hold(entry.self_fd, entry.self_is_path_fd);
    return 0;
}

int PinnedEntry::set_owner(uid_t uid, gid_t gid) {
    int rc = path_fd_ ? fchownat(fd_, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) : fchown(fd_, uid, gid);
    return rc == 0 ? 0 : -errno;
}

int PinnedEntry::refresh() {
    return fstat(fd_, &st_) == 0 ? 0 : -errno;
}

int PinnedEntry::set_mode(mode_t mode) {
    if (S_ISLNK(st_.st_mode)) return -EOPNOTSUPP;
    if (!path_fd_) return fchmod(fd_, mode) == 0 ? 0 : -errno;
    // An O_PATH descriptor cannot be given to fchmod. fchmodat2 takes it directly; older kernels
    // reach the same inode through its /proc/self/fd link, which names the pinned inode itself
    // and is never looked up again by name (the C library's own no-follow chmod does the same).
    // Container seccomp filters often answer a system call they do not know with EPERM rather
    // than ENOSYS; the fallback then gives the real answer.
    if (syscall(__NR_fchmodat2, fd_, "", mode, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOSYS && errno != EINVAL && errno != EPERM) return -errno;
    char proc[40];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_);
    return chmod(proc, mode) == 0 ? 0 : -errno;
}

std::string PinnedEntry::where() const {
    char proc[40], target[4096];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_);
    const ssize_t n = readlink(proc, target, sizeof target);
    return n > 0 ? std::string(target, size_t(n)) : std::string();
}

}  // namespace pf
