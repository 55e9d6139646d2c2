#include "base/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <vector>

#include "base/beneath.h"
#include "base/unique_fd.h"

namespace pf {
namespace {

// Folders held open at once. Deeper trees close the shallowest ones and come back to them
// through "..", checked against the inode they had, so no depth runs out of descriptors.
constexpr size_t kMaxOpenLevels = 128;

struct Level {
    UniqueFd fd;
    dev_t dev;
    ino_t ino;
    std::vector<std::string> names;
    size_t next = 0;
    size_t path_len = 0;  // length of this folder's path in the walk's path buffer
    bool abandoned = false;
};

// The entry went away or was replaced by another kind between listing and opening it.
bool is_gone(int err) {
    return err == ENOENT || err == ENOTDIR || err == ELOOP;
}

class Walk {
public:
    Walk(TreeVisitor& visitor, std::string top) : visitor_(visitor), path_(std::move(top)) {}

    void run() {
        UniqueFd top = open_no_follow(path_, O_PATH);
        if (!top) {
            if (!is_gone(errno)) visitor_.unreadable(path_, errno);
            return;
        }
        struct stat st;
        if (fstat(top.get(), &st) != 0) return visitor_.unreadable(path_, errno);
        if (!S_ISDIR(st.st_mode)) return visitor_.visit({-1, "", st, path_, top.get(), true});
        UniqueFd dir(openat(top.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir) {
            int err = errno;
            visitor_.visit({-1, "", st, path_, top.get(), true});
            return visitor_.unreadable(path_, err);
        }
        dev_ = st.st_dev;
        mnt_ = mount_id(dir.get());
        visitor_.visit({-1, "", st, path_, dir.get(), false});
        enter(std::move(dir), st);
        while (!stack_.empty()) {
            Level& cur = stack_.back();
            if (cur.abandoned || cur.next == cur.names.size()) {
                leave();
                continue;
            }
            step(stack_.size() - 1);
        }
    }

private:
    // Meet the next name of the folder at `depth`.
    void step(size_t depth) {
        Level& cur = stack_[depth];
        const std::string& name = cur.names[cur.next++];
        path_.resize(cur.path_len);
        if (path_.empty() || path_.back() != '/') path_ += '/';
        path_ += name;
        const int dir_fd = cur.fd.get();
        struct stat st;
        if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (!is_gone(errno)) visitor_.unreadable(path_, errno);
            return;
        }
        if (!S_ISDIR(st.st_mode) || st.st_dev != dev_) return visitor_.visit({dir_fd, name.c_str(), st, path_, -1, false});
        UniqueFd sub(openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) {
            int err = errno;
            if (is_gone(err)) return;
            visitor_.visit({dir_fd, name.c_str(), st, path_, -1, false});
            return visitor_.unreadable(path_, err);
        }
        // The status of what was opened, not of what the name held a moment earlier.
        if (fstat(sub.get(), &st) != 0) return visitor_.unreadable(path_, errno);
        visitor_.visit({dir_fd, name.c_str(), st, path_, sub.get(), false});
        // Another file system, or a folder bind-mounted from this one: listed, not entered.
        if (st.st_dev == dev_ && mount_id(sub.get()) == mnt_) enter(std::move(sub), st);
    }

    void enter(UniqueFd fd, const struct stat& st) {
        Level level;
        level.dev = st.st_dev;
        level.ino = st.st_ino;
        level.path_len = path_.size();
        int err = list_names(fd.get(), level.names);
        level.fd = std::move(fd);
        stack_.push_back(std::move(level));
        if (stack_.size() - first_open_ + 1 > kMaxOpenLevels) stack_[first_open_++].fd.reset();
        if (err != 0) visitor_.unreadable(path_, err);
    }

    // Done with the deepest folder: go back up, reopening the one above when it was closed.
    void leave() {
        Level done = std::move(stack_.back());
        stack_.pop_back();
        if (first_open_ > stack_.size()) first_open_ = stack_.size();
        if (stack_.empty() || stack_.back().fd || stack_.back().abandoned) return;
        Level& up = stack_.back();
        UniqueFd fd(openat(done.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st;
        int err = !fd ? errno : fstat(fd.get(), &st) != 0 ? errno : 0;
        if (err == 0 && st.st_dev == up.dev && st.st_ino == up.ino) {
            up.fd = std::move(fd);
            first_open_ = stack_.size() - 1;
            return;
        }
        // Moved while the walk was below it: what the closed folders still hold cannot be
        // reached safely any more.
        for (size_t i = 1; i < stack_.size(); ++i) stack_[i].abandoned = true;
        path_.resize(up.path_len);
        visitor_.unreadable(path_, err != 0 ? err : ESTALE);
    }

    TreeVisitor& visitor_;
    std::string path_;
    dev_t dev_ = 0;
    uint64_t mnt_ = 0;
    std::vector<Level> stack_;
    size_t first_open_ = 1;  // levels 1 .. first_open_-1 have their descriptors closed
};

}  // namespace

int list_names(int fd, std::vector<std::string>& out) {
    alignas(dirent64) char buf[32768];
    for (;;) {
        ssize_t n = getdents64(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        for (ssize_t off = 0; off < n;) {
            const auto* d = reinterpret_cast<const dirent64*>(buf + off);
            off += d->d_reclen;
            const char* name = d->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
            out.emplace_back(name);
        }
    }
}

void walk_tree(const std::string& top, TreeVisitor& visitor) {
    Walk(visitor, top).run();
}

std::string_view base_name(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return path;
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace pf
