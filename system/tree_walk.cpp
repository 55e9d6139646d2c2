#include "system/tree_walk.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <vector>

#include "system/dir_listing.h"
#include "system/resolve.h"
#include "system/unique_fd.h"
#include "system/work_queue.h"

namespace pf {
namespace {

// Folders a walk holds open at once. Deeper trees close the shallowest ones and come back to
// them through "..", checked against the inode they had, so no depth runs out of descriptors.
constexpr size_t kMaxOpenLevels = 128;

// Entries a parallel walk meets alone before it wakes its helpers: a website of a few dozen
// entries is walked sooner than threads are woken and joined. The folders met meanwhile wait in
// the queue, so the helpers start on the tree's first and widest folders.
constexpr size_t kAloneFirst = 32;

struct Level {
    UniqueFd fd;
    struct stat st;  // as it was entered: its inode checks a reopening, its owner goes to left()
    DirListing listing;
    size_t path_len = 0;  // length of this folder's path in the walk's path buffer
    size_t name_at = 0;   // where its own name starts there
    bool abandoned = false;
};

// The entry went away or was replaced by another kind between listing and opening it.
bool is_gone(int err) {
    return err == -ENOENT || err == -ENOTDIR || err == -ELOOP;
}

// A folder met by a walk, to be walked below: reached through its own descriptor.
struct Subtree {
    UniqueFd fd;
    struct stat st;
    std::string path;
};

// Opens and visits the top; the folder to walk below it, when it is one that can be listed.
// The walk stays on the top's mount.
std::optional<Subtree> open_top(const std::string& path, TreeVisitor& visitor, StartMount& bounds) {
    UniqueFd top;
    if (int r = open_no_follow(path, O_PATH, top); r < 0) {
        if (!is_gone(r)) visitor.unreadable(path, r);
        return {};
    }
    struct stat st;
    uint64_t mnt = 0;
    if (int r = stat_entry(top.get(), "", st, mnt); r < 0) {
        visitor.unreadable(path, r);
        return {};
    }
    if (!S_ISDIR(st.st_mode)) {
        visitor.visit({-1, "", st, path, top.get(), true});
        return {};
    }
    UniqueFd dir(openat(top.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        const int err = -errno;
        visitor.visit({-1, "", st, path, top.get(), true});
        visitor.unreadable(path, err);
        return {};
    }
    bounds = StartMount(st, mnt);
    visitor.visit({-1, "", st, path, dir.get(), false});
    return Subtree{std::move(dir), st, path};
}

class Walk {
public:
    // With `share`, folders met on the way are offered to other workers before this one
    // enters them itself; with `helpers` as well, this walk starts them once it has met
    // kAloneFirst entries and has a folder waiting for them.
    Walk(TreeVisitor& visitor, const StartMount& bounds, size_t open_levels, WorkQueue<Subtree>* share,
         WorkerGroup* helpers = nullptr)
        : visitor_(visitor), bounds_(bounds), open_levels_(std::max<size_t>(open_levels, 2)), share_(share),
          helpers_(helpers) {}

    // Walk what `folder` holds; the folder itself has been visited.
    void below(Subtree folder) {
        if (helpers_ && waiting_ > 0) --waiting_;  // alone, every folder popped is one it queued
        path_ = std::move(folder.path);
        first_open_ = 1;
        enter(std::move(folder.fd), folder.st, 0);
        while (!stack_.empty()) {
            if (share_ && share_->aborted()) return clear();
            Level& cur = stack_.back();
            const char* name = cur.abandoned ? nullptr : cur.listing.next(cur.fd.get(), buffers_);
            if (name) {
                step(cur, name);
                continue;
            }
            if (!cur.abandoned && cur.listing.error() != 0) {
                path_.resize(cur.path_len);
                visitor_.unreadable(path_, cur.listing.error());
            }
            leave();
        }
    }

private:
    // Meet `name`, the next entry of the deepest folder `cur`.
    void step(Level& cur, const char* name) {
        if (helpers_ && ++met_ >= kAloneFirst && waiting_ > 0) wake_helpers();
        path_.resize(cur.path_len);
        if (path_.empty() || path_.back() != '/') path_ += '/';
        const size_t name_at = path_.size();
        path_ += name;
        const int dir_fd = cur.fd.get();
        struct stat st;
        uint64_t mnt = 0;
        if (int r = stat_entry(dir_fd, name, st, mnt); r < 0) {
            if (!is_gone(r)) visitor_.unreadable(path_, r);
            return;
        }
        // Another file system or a bind mount (of a folder or of a single file): neither visited
        // nor entered.
        if (bounds_.outside(st, mnt)) return;
        if (!S_ISDIR(st.st_mode)) return visitor_.visit({dir_fd, name, st, path_, -1, false});
        UniqueFd sub;
        if (int r = resolve_step_at(dir_fd, name, kResolveStayOnMount, bounds_, sub, st); r < 0) {
            if (r == -EXDEV) return;
            if (!S_ISDIR(st.st_mode)) return visitor_.unreadable(path_, r);  // opened, its status unread
            if (is_gone(r)) return;
            // Not opened: met all the same, with the status its name had.
            visitor_.visit({dir_fd, name, st, path_, -1, false});
            return visitor_.unreadable(path_, r);
        }
        visitor_.visit({dir_fd, name, st, path_, sub.get(), false});
        // Last: entering may close `cur`, and `name` with it.
        if (!hand_off(sub, st)) enter(std::move(sub), st, name_at);
    }

    // Until the helpers start, the queue keeps what this walk meets for itself, breadth first,
    // so that they find the folders nearest the top waiting rather than only those met later.
    bool hand_off(UniqueFd& fd, const struct stat& st) {
        if (!share_) return false;
        Subtree item{std::move(fd), st, path_};
        if (share_->try_push(item)) {
            if (helpers_) ++waiting_;
            return true;
        }
        fd = std::move(item.fd);
        return false;
    }

    void wake_helpers() {
        helpers_->start_helpers();
        helpers_ = nullptr;
    }

    void enter(UniqueFd fd, const struct stat& st, size_t name_at) {
        Level level;
        level.fd = std::move(fd);
        level.st = st;
        level.path_len = path_.size();
        level.name_at = name_at;
        stack_.push_back(std::move(level));
        if (stack_.size() - first_open_ + 1 > open_levels_) {
            Level& shallowest = stack_[first_open_++];
            shallowest.listing.pause(buffers_);
            shallowest.fd.reset();
        }
    }

    // Done with the deepest folder: go back up, reopening the one above when it was closed.
    void leave() {
        Level done = std::move(stack_.back());
        stack_.pop_back();
        done.listing.pause(buffers_);
        if (first_open_ > stack_.size()) first_open_ = stack_.size();
        if (stack_.empty() || stack_.back().abandoned) return;
        Level& up = stack_.back();
        // Its name, the one the folder above gave last, still ends the path.
        path_.resize(done.path_len);
        const char* name = path_.c_str() + done.name_at;
        if (!up.fd && !reopen(up, done, name)) return;
        if (!share_ && !done.abandoned) visitor_.left(up.fd.get(), name, done.st);
    }

    // The closed folder `up` reached again through ".." of `done`, the folder `name` below it,
    // and its listing read on after that name.
    bool reopen(Level& up, const Level& done, const char* name) {
        int err = resolve_up_at(done.fd.get(), up.st, 0, up.fd);
        if (err == 0) {
            first_open_ = stack_.size() - 1;
            err = up.listing.resume(up.fd.get(), name, buffers_);
            if (err == 0) return true;
            up.abandoned = true;
            path_.resize(up.path_len);
            visitor_.unreadable(path_, err);
            return false;
        }
        // Moved while the walk was below it: what the closed folders still hold cannot be
        // reached safely any more.
        for (size_t i = 1; i < stack_.size(); ++i) stack_[i].abandoned = true;
        path_.resize(up.path_len);
        visitor_.unreadable(path_, err);
        return false;
    }

    void clear() {
        for (Level& level : stack_) level.listing.pause(buffers_);
        stack_.clear();
    }

    TreeVisitor& visitor_;
    const StartMount bounds_;
    const size_t open_levels_;
    WorkQueue<Subtree>* const share_;
    WorkerGroup* helpers_;  // until this walk starts them
    size_t met_ = 0;        // entries met while the helpers wait
    size_t waiting_ = 0;    // folders this walk queued and has not popped again
    std::string path_;
    std::vector<Level> stack_;
    ListingBuffers buffers_;
    size_t first_open_ = 1;  // levels 1 .. first_open_-1 have their descriptors closed
};

}  // namespace

void walk_tree(const std::string& top, TreeVisitor& visitor) {
    StartMount bounds;
    if (auto folder = open_top(top, visitor, bounds))
        Walk(visitor, bounds, kMaxOpenLevels, nullptr).below(std::move(*folder));
}

void walk_tree_parallel(const std::string& top, const std::vector<TreeVisitor*>& visitors, size_t open_levels) {
    StartMount bounds;
    auto folder = open_top(top, *visitors.at(0), bounds);
    if (!folder) return;
    if (visitors.size() == 1) return Walk(*visitors[0], bounds, open_levels, nullptr).below(std::move(*folder));
    // As many folders wait as there are workers: enough to keep them busy, few descriptors.
    WorkQueue<Subtree> queue(visitors.size());
    queue.try_push(*folder);
    queue.close();
    WorkerGroup* starter = nullptr;  // the group below, which the first walk starts
    const std::function<void(size_t)> body = [&](size_t i) {
        Walk walk(*visitors[i], bounds, open_levels, &queue, i == 0 ? starter : nullptr);
        Subtree item;
        while (queue.pop(item)) {
            ItemDone<Subtree> done(queue);
            walk.below(std::move(item));
        }
    };
    const std::function<void()> stop = [&] { queue.abort(); };
    WorkerGroup group(visitors.size(), body, stop);
    starter = &group;
    group.run();
}

}  // namespace pf
