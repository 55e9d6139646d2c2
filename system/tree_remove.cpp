#include "system/tree_remove.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "system/tree_walk.h"
#include "system/unique_fd.h"

namespace pf {
namespace {

// Folders held open at once. A folder deeper than this is moved up to the top folder and removed
// from there later, which keeps the descriptors bounded without ever walking back up by "..".
constexpr size_t kMaxDepth = 64;

struct Level {
    UniqueFd fd;
    std::string name;  // its name in the folder above
    std::vector<std::string> names;
    size_t next = 0;
};

// The names in a folder; a listing cut short by an error gives what it got.
std::vector<std::string> names_in(int fd) {
    std::vector<std::string> out;
    list_names(fd, out);
    return out;
}

class Removal {
public:
    Removal(UniqueFd top, dev_t dev) : dev_(dev), top_fd_(top.get()) {
        Level level;
        level.fd = std::move(top);
        stack_.push_back(std::move(level));
    }

    // Empty the top folder. A pass that moved deep folders up lists the top again for them.
    void run() {
        do {
            hoisted_ = false;
            if (lseek(top_fd_, 0, SEEK_SET) != 0) return;  // the listing starts over
            stack_.front().names = names_in(top_fd_);
            stack_.front().next = 0;
            while (stack_.size() > 1 || stack_.front().next < stack_.front().names.size()) step();
        } while (hoisted_);
    }

private:
    void step() {
        Level& cur = stack_.back();
        if (cur.next == cur.names.size()) {  // a folder below the top, emptied as far as it goes
            const std::string name = std::move(cur.name);
            stack_.pop_back();
            unlinkat(stack_.back().fd.get(), name.c_str(), AT_REMOVEDIR);
            return;
        }
        const std::string& name = cur.names[cur.next++];
        const int dir_fd = cur.fd.get();
        struct stat st;
        if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
        if (!S_ISDIR(st.st_mode)) {
            unlinkat(dir_fd, name.c_str(), 0);
            return;
        }
        if (st.st_dev != dev_) return;  // a mount point: neither entered nor removed
        if (stack_.size() >= kMaxDepth) return hoist(dir_fd, name);
        UniqueFd sub(openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) return;
        struct stat opened;
        // What was opened must be the folder that was looked at, on this file system.
        if (fstat(sub.get(), &opened) != 0 || opened.st_dev != dev_ || opened.st_ino != st.st_ino) return;
        Level level;
        level.names = names_in(sub.get());
        level.fd = std::move(sub);
        level.name = name;
        stack_.push_back(std::move(level));
    }

    // Move a folder that lies too deep to the top folder under a new name.
    void hoist(int dir_fd, const std::string& name) {
        for (int tries = 0; tries < 100; ++tries) {
            const std::string to = ".pf-rm-" + std::to_string(counter_++);
            if (renameat2(dir_fd, name.c_str(), top_fd_, to.c_str(), RENAME_NOREPLACE) == 0) {
                hoisted_ = true;
                return;
            }
            if (errno != EEXIST) return;
        }
    }

    dev_t dev_;
    int top_fd_;
    std::vector<Level> stack_;
    bool hoisted_ = false;
    unsigned long counter_ = 0;
};

}  // namespace

void remove_tree(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) return;
    UniqueFd top(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top) return;
    struct stat st;
    if (fstat(top.get(), &st) != 0) return;
    Removal(std::move(top), st.st_dev).run();
    rmdir(path.c_str());
}

void remove_tree_at(int dir_fd, const char* name, int folder_fd) {
    // A description of its own: the caller's offset in the folder stays where it was.
    UniqueFd top(openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) return;
    struct stat st;
    if (fstat(top.get(), &st) != 0) return;
    Removal(std::move(top), st.st_dev).run();
    unlinkat(dir_fd, name, AT_REMOVEDIR);
}

}  // namespace pf
