#include "system/file_io.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "system/errors.h"
#include "system/path_text.h"
#include "system/resolve.h"
#include "system/unique_fd.h"

namespace pf {

namespace {

int read_all(int fd, std::string& data) {
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        if (n == 0) return 0;
        data.append(buf, size_t(n));
    }
}

}  // namespace

int read_file(const std::string& path, std::string& data) {
    data.clear();
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return -errno;
    return read_all(fd.get(), data);
}

int read_regular_file(const std::string& path, std::string& data) {
    data.clear();
    UniqueFd fd;
    // O_NONBLOCK: a FIFO there opens at once, to be refused, rather than waiting for a writer.
    if (int r = open_no_follow(path, O_RDONLY | O_NONBLOCK, fd); r < 0) return r;
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return -errno;
    if (!S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? -EISDIR : -EINVAL;
    return read_all(fd.get(), data);
}

std::string read_file(const std::string& path) {
    std::string data;
    or_throw(read_file(path, data), "read", path);
    return data;
}

int link_target(const std::string& path, std::string& target) {
    if (path.find('\0') != std::string::npos) return -EINVAL;
    target = path;
    for (int hops = 0;; ++hops) {
        struct stat st;
        if (lstat(target.c_str(), &st) != 0) return errno == ENOENT ? 0 : -errno;
        // Where another user's link leads is that user's choice: the chain ends at it, for a
        // reader that never follows a link to refuse.
        if (!S_ISLNK(st.st_mode) || st.st_uid != 0) return 0;
        if (hops == 40) return -ELOOP;
        char buf[PATH_MAX];
        const ssize_t n = readlink(target.c_str(), buf, sizeof buf);
        if (n < 0) return -errno;
        if (size_t(n) == sizeof buf) return -ENAMETOOLONG;
        const std::string text(buf, size_t(n)), folder = folder_of(target);
        target = text.front() == '/' || folder.empty() ? text : with_one_slash(folder) + text;
    }
}

bool path_exists(const std::string& path) {
    struct stat st;
    return path.find('\0') == std::string::npos && stat(path.c_str(), &st) == 0;
}

bool is_folder(const std::string& path) {
    return folder_id(path).has_value();
}

std::optional<FolderId> folder_id(const std::string& path) {
    struct stat st;
    if (path.find('\0') != std::string::npos || stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    return FolderId{st.st_dev, st.st_ino};
}

namespace {

// A folder mkdir just made: the umask may have narrowed it (or, at 000, left nothing out), so its
// mode is set as asked. It is reached without following a link.
void set_new_folder_mode(const std::string& path, mode_t mode) {
    UniqueFd dir;
    or_throw(open_no_follow(path, O_RDONLY | O_DIRECTORY, dir), "open", path);
    if (fchmod(dir.get(), mode) != 0) throw_errno("chmod", path);
}

// mkdir with the mode never wider than asked for at any moment: a umask of 000 would otherwise
// leave a world-writable folder of root's until its mode is set. 0, or -errno of mkdir.
int make_dir(const std::string& path, mode_t mode) {
    if (mkdir(path.c_str(), mode & ~mode_t(022)) != 0) return -errno;
    set_new_folder_mode(path, mode);
    return 0;
}

// 0, or -errno of the mkdir that failed, the folder it failed for in `failed`. A parent that
// exists in some other form is left for the folder's own mkdir to report.
int make_missing_dirs(const std::string& path, mode_t mode, std::string& failed) {
    int r = make_dir(path, mode);
    if (r == -ENOENT) {
        const std::string parent(without_trailing_slashes(path));
        auto slash = parent.rfind('/');
        if (slash != std::string::npos && slash > 0) {
            r = make_missing_dirs(parent.substr(0, slash), kFolderMode, failed);
            if (r < 0 && r != -EEXIST) return r;
            r = make_dir(path, mode);
        }
    }
    struct stat st;
    if (r < 0 && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;  // already there, however mkdir failed
    if (r < 0) failed = path;
    return r;
}

}  // namespace

void make_dirs(const std::string& path, mode_t mode) {
    if (path.find('\0') != std::string::npos) throw ValueError("embedded null byte");
    std::string failed;
    if (int r = make_missing_dirs(path, mode, failed); r < 0) throw SysError(-r, "mkdir", failed);
}

UniqueFd open_with_mode(const std::string& path, int flags, mode_t mode) {
    if (path.find('\0') != std::string::npos) throw ValueError("embedded null byte");
    UniqueFd fd(open(path.c_str(), flags | O_CREAT | O_CLOEXEC, mode & ~mode_t(022)));
    if (!fd) throw_errno("open", path);
    if (fchmod(fd.get(), mode) != 0) throw_errno("chmod", path);
    return fd;
}

void write_all(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("write", path);
        }
        data.remove_prefix(size_t(n));
    }
}

std::string random_hex(size_t nbytes) {
    std::string raw(nbytes, '\0');
    for (size_t got = 0; got < nbytes;) {
        const ssize_t n = getrandom(&raw[got], nbytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("getrandom");
        }
        got += size_t(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < nbytes; ++i) {
        const unsigned char byte = static_cast<unsigned char>(raw[i]);
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

namespace {

// The folder that holds `path`, opened once (links among the folders on the way are the
// administrator's, and followed), and the name `path` has in it.
UniqueFd open_folder_of(const std::string& path, std::string& name) {
    if (path.find('\0') != std::string::npos) throw ValueError("embedded null byte");
    const size_t slash = path.rfind('/');
    name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    if (name.empty() || name == "." || name == "..") throw SysError(EISDIR, "open", path);
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    UniqueFd dir(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) throw_errno("open", folder);
    return dir;
}

// A new file of this write's own in `dir`, created 0600, whose name goes into `tmp_name`: `base`
// when that name can be had (what an earlier failed write left there is removed first, never
// followed), else `base` and random characters. Whatever another user put in the folder, it is
// never written through. 0 or -errno.
int create_tmp_at(int dir, const std::string& base, std::string& tmp_name, UniqueFd& out) {
    const auto create = [dir](const std::string& name) {
        return openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    };
    tmp_name = base;
    int fd = create(tmp_name);
    if (fd < 0 && errno == EEXIST) {
        // Only a folder cannot go this way; it leaves the name taken.
        if (unlinkat(dir, tmp_name.c_str(), 0) != 0 && errno != EISDIR && errno != ENOENT) return -errno;
        fd = create(tmp_name);
    }
    while (fd < 0 && errno == EEXIST) {
        tmp_name = base + "." + random_hex(6);
        fd = create(tmp_name);
    }
    if (fd < 0) return -errno;
    out.reset(fd);
    return 0;
}

// The temporary file gets its owner and mode through its own descriptor once it is whole, and is
// flushed before the rename, so a power cut never leaves an empty file in place of the old one.
void fill_and_rename_at(int dir, UniqueFd fd, const std::string& tmp_name, const std::string& name,
                        const std::string& tmp, std::string_view data, mode_t mode,
                        const std::optional<FileOwner>& owner) {
    write_all(fd.get(), data, tmp);
    // Before the mode: a chown clears the set-id bits.
    if (owner && fchown(fd.get(), owner->uid, owner->gid) != 0) throw_errno("chown", tmp);
    if (fchmod(fd.get(), mode) != 0) throw_errno("chmod", tmp);
    if (fsync(fd.get()) != 0) throw_errno("fsync", tmp);
    if (close(fd.release()) != 0) throw_errno("close", tmp);
    if (renameat(dir, tmp_name.c_str(), dir, name.c_str()) != 0) throw_errno("rename", tmp);
}

}  // namespace

void write_file_replacing(const std::string& path, std::string_view data, const WholeFileWrite& how) {
    std::string name;
    const UniqueFd dir = open_folder_of(path, name);
    mode_t mode = kFileMode;
    std::optional<FileOwner> owner = how.owner;
    // A regular file at the name tells an owner and a mode. A link of root's is the administrator's
    // (a site config linked to one kept elsewhere): what it leads to tells the mode, and the new
    // file stays this process's. Another user's link tells nothing: where it leads is theirs.
    struct stat st, target;
    const bool found = fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    const bool regular = found && S_ISREG(st.st_mode);
    const bool roots_link = found && S_ISLNK(st.st_mode) && st.st_uid == 0 &&
                            fstatat(dir.get(), name.c_str(), &target, 0) == 0 && S_ISREG(target.st_mode);
    if (how.keep_owner_and_mode && regular) {
        mode = st.st_mode & 07777;
        owner = FileOwner{st.st_uid, st.st_gid};
    } else if (how.keep_owner_and_mode && roots_link) {
        mode = target.st_mode & 07777;
    } else if (how.mode) {
        mode = *how.mode;
    } else if (how.keep_mode && regular) {
        mode = st.st_mode & 07777 & ~mode_t(022);  // a file left writable to others is mended
    }
    std::string tmp_name;
    UniqueFd fd;
    const int r = create_tmp_at(dir.get(), name + how.tmp_suffix, tmp_name, fd);
    const std::string tmp = path + tmp_name.substr(name.size());
    or_throw(r, "open", tmp);
    try {
        fill_and_rename_at(dir.get(), std::move(fd), tmp_name, name, tmp, data, mode, owner);
    } catch (...) {
        if (how.remove_tmp_on_failure) unlinkat(dir.get(), tmp_name.c_str(), 0);
        throw;
    }
}

}  // namespace pf
