/*
 * Reaches a folder below another one component at a time, opening each step relative to the last
 * with O_NOFOLLOW and O_DIRECTORY. stat_entry reads status and mount id in one statx call and
 * falls back to fstatat where statx is missing. resolve_beneath_at reopens the start, reads its
 * StartMount when kResolveStayOnMount is set, then calls resolve_step_at once per component. Each
 * step reads its status from the opened descriptor. open_no_follow trims the path before a single
 * open.
 */
#include "system/resolve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

#include "system/path_text.h"

namespace pf {

int stat_entry(int dir_fd, const char* name, struct stat& st, uint64_t& mnt) {
    // An empty name needs AT_EMPTY_PATH to read the status of `dir_fd` itself.
    const int flags = AT_SYMLINK_NOFOLLOW | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
    struct statx sx;
    if (statx(dir_fd, name, flags, STATX_BASIC_STATS | STATX_MNT_ID, &sx) != 0) {
        // Only a missing statx falls back; any other error is returned with `st` and `mnt`
        // untouched.
        if (errno != ENOSYS) return -errno;
        mnt = 0;
        return fstatat(dir_fd, name, &st, flags) == 0 ? 0 : -errno;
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
    // The kernel may leave the mount id out of `stx_mask`, so 0 then stands for unknown.
    mnt = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0;
    return 0;
}

StartMount::StartMount(int fd) {
    struct stat st;
    // On failure `dev` and `mnt` keep their 0 defaults.
    if (fd >= 0 && stat_entry(fd, "", st, mnt) == 0) dev = st.st_dev;
}

int split_beneath(std::string_view rel, std::vector<std::string>& parts) {
    parts.clear();
    PathSteps steps(rel);
    for (std::string_view step; steps.next(step);) {
        // Any ".." fails, even one that stays beneath: "a/../b" gives -EXDEV.
        if (step == "..") return -EXDEV;
        if (!step.empty() && step != ".") parts.emplace_back(step);
    }
    return 0;
}

static int open_mode(unsigned flags) {
    return (flags & kResolvePathOnly ? O_PATH : O_RDONLY) | O_DIRECTORY | O_CLOEXEC;
}

int resolve_step_at(int dir_fd, const char* name, unsigned flags, const StartMount& start, UniqueFd& out,
                    struct stat& st) {
    UniqueFd fd(openat(dir_fd, name, open_mode(flags) | O_NOFOLLOW));
    if (!fd) {
        const int err = errno;
        // O_DIRECTORY answers ENOTDIR for a link and a file alike.
        if (err == ENOTDIR && (flags & kResolveTellLinks) && fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
            return -ELOOP;
        return -err;
    }
    uint64_t mnt = 0;
    // Status comes from the opened descriptor, so a name swapped after the open cannot change it.
    if (int r = stat_entry(fd.get(), "", st, mnt); r < 0) {
        st = {};
        return r;
    }
    // A mount point below the start is not entered, whatever is mounted there.
    if ((flags & kResolveStayOnMount) && start.outside(st, mnt)) return -EXDEV;
    out = std::move(fd);
    return 0;
}

int resolve_up_at(int dir_fd, const struct stat& expected, unsigned flags, UniqueFd& out) {
    UniqueFd fd(openat(dir_fd, "..", open_mode(flags)));
    struct stat st;
    // The result is compared by device and inode, so a moved folder gives -ESTALE instead of a
    // wrong parent.
    if (!fd || fstat(fd.get(), &st) != 0) return -errno;
    if (st.st_dev != expected.st_dev || st.st_ino != expected.st_ino) return -ESTALE;
    out = std::move(fd);
    return 0;
}

int resolve_beneath_at(int dir_fd, std::string_view rel, unsigned flags, UniqueFd& out) {
    std::vector<std::string> parts;
    if (int r = split_beneath(rel, parts); r < 0) return r;
    // Reopening "." gives the caller a descriptor of its own, even when `rel` has no components.
    UniqueFd cur(openat(dir_fd, ".", open_mode(flags)));
    if (!cur) return -errno;
    const StartMount start = flags & kResolveStayOnMount ? StartMount(cur.get()) : StartMount();
    struct stat st;
    for (const std::string& part : parts) {
        UniqueFd next;
        if (int r = resolve_step_at(cur.get(), part.c_str(), flags, start, next, st); r < 0) return r;
        cur = std::move(next);
    }
    out = std::move(cur);
    return 0;
}

int open_no_follow(const std::string& path, int flags, UniqueFd& out) {
    std::string_view p(path);
    for (;;) {
        // Loops until neither suffix is left: "site/./" becomes "site/." and then "site". The size
        // checks keep "/" and "/." whole.
        if (p.size() > 1 && p.back() == '/') {
            p.remove_suffix(1);
        } else if (p.size() > 2 && p.substr(p.size() - 2) == "/.") {
            p.remove_suffix(2);
        } else {
            break;
        }
    }
    UniqueFd fd(open(std::string(p).c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return -errno;
    out = std::move(fd);
    return 0;
}

}  // namespace pf
