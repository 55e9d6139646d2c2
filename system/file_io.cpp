#include "system/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "system/errors.h"
#include "system/path_text.h"
#include "system/resolve.h"
#include "system/unique_fd.h"

namespace pf {

int read_file(const std::string& path, std::string& data) {
    data.clear();
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return -errno;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        if (n == 0) return 0;
        data.append(buf, size_t(n));
    }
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
        if (!S_ISLNK(st.st_mode)) return 0;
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

namespace {

// The temporary file is made 0600 and gets its own mode only once it is whole.
void write_tmp_and_rename(const std::string& path, const std::string& tmp, std::string_view data, mode_t mode,
                          const std::optional<FileOwner>& owner) {
    UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) throw_errno("open", tmp);
    write_all(fd.get(), data, tmp);
    if (owner && fchown(fd.get(), owner->uid, owner->gid) != 0) throw_errno("chown", tmp);
    // Flushed before the rename, so a power cut never leaves an empty file in place of the old one.
    if (fsync(fd.get()) != 0) throw_errno("fsync", tmp);
    if (close(fd.release()) != 0) throw_errno("close", tmp);
    if (chmod(tmp.c_str(), mode) != 0) throw_errno("chmod", tmp);
    if (rename(tmp.c_str(), path.c_str()) != 0) throw_errno("rename", tmp);
}

}  // namespace

void write_file_replacing(const std::string& path, std::string_view data, const WholeFileWrite& how) {
    const std::string tmp = path + how.tmp_suffix;
    mode_t mode = kFileMode;
    std::optional<FileOwner> owner = how.owner;
    struct stat st;
    if (how.keep_owner_and_mode && stat(path.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
        owner = FileOwner{st.st_uid, st.st_gid};
    } else if (how.mode) {
        mode = *how.mode;
    } else if (how.keep_mode && stat(path.c_str(), &st) == 0) {
        mode = st.st_mode & 07777 & ~mode_t(022);  // a file left writable to others is mended
    }
    if (!how.remove_tmp_on_failure) return write_tmp_and_rename(path, tmp, data, mode, owner);
    try {
        write_tmp_and_rename(path, tmp, data, mode, owner);
    } catch (...) {
        unlink(tmp.c_str());
        throw;
    }
}

}  // namespace pf
