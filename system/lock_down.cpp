#include "system/lock_down.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <string_view>
#include <thread>

#include "system/path_text.h"
#include "system/pinned_entry.h"
#include "system/test_pause.h"
#include "system/tree_walk.h"
#include "system/unique_fd.h"
#include "system/utf8.h"
#include "system/walk_failures.h"
#include "system/work_queue.h"

namespace pf {
namespace {

bool later(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// chmod's symbolic modes as GNU chmod applies them. On a folder "o=" clears the sticky bit
// while set-user-ID and set-group-ID stay; on a file "g=" also clears set-group-ID.
mode_t folder_mode(mode_t m) {
    return ((m | S_IRWXU) & ~(S_IRWXG | S_ISVTX | S_IRWXO)) | S_IXGRP;
}
mode_t private_file_mode(mode_t m) {
    return (m | S_IRUSR | S_IWUSR) & ~(S_ISGID | S_IRWXG | S_ISVTX | S_IRWXO);
}
mode_t readable_file_mode(mode_t m) {
    return private_file_mode(m) | S_IRGRP;
}

// The name find's -name matches.
std::string_view entry_name(const TreeEntry& e) {
    return e.dir_fd < 0 ? base_name(e.path) : std::string_view(e.name);
}

// Where a test may stop the walk (system/test_pause.h).
void pause_point(LockDownStage stage, std::string_view name) {
    test_pause_point(int(stage), name);
}
void pause_point(LockDownStage stage, const TreeEntry& e) {
    pause_point(stage, entry_name(e));
}

// Equal but for the case of ASCII letters.
bool same_letters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const unsigned char x = a[i], y = b[i];
        if ((x >= 'A' && x <= 'Z' ? x + 32 : x) != (y >= 'A' && y <= 'Z' ? y + 32 : y)) return false;
    }
    return true;
}

// How long the site user's own entry keeps its own group once its narrowed mode took the group's
// bits away. The kernel reads a file's mode and, a few instructions later, its group, without a
// lock: a check by the web server's user that read the mode before the narrowing and the group
// after a change made right behind it would let that user in through bits the file no longer has.
// No system call waits for checks other processors have begun, so the group changes only once
// such a check would have had to stall this long between two reads.
constexpr std::chrono::milliseconds kGroupHold{100};

// Whose the entry was before this walk: the narrowed mode of a file depends on it.
enum class Origin { web_server, site_user };

// What narrowing a pinned entry came to.
enum class Narrowing { set, already, failed, refused };

// The site user's own entry, narrowed, waits for the web server's group until kGroupHold has
// passed. It keeps no descriptor of its own meanwhile: its folder's, shared by the folder's held
// entries, its name and its inode find it again, so the holds of any number of them pass at once.
struct Held {
    int at;              // its folder's, kept by the visitor that met it; for the top, the top's own
    struct stat before;  // as the walk found it
    std::string path;
    std::chrono::steady_clock::time_point until;
    bool top;
    // Its name in `at` ("" for the top itself); the end of `path`, so ended by a null.
    const char* name_at() const { return top ? "" : base_name(path).data(); }
};

class LockDown : public TreeVisitor {
public:
    // `look_again_after`: entries handed over before one is looked at again; `folders_at_most`:
    // folders whose descriptor is kept for the entries there that wait for the web server's
    // group. `failures`: the walk's, shared by its visitors.
    LockDown(const LockDownPlan& plan, size_t look_again_after, size_t folders_at_most, WalkFailures& failures)
        : plan_(plan), hand_over_(plan.site_uid && plan.web_gid), look_again_after_(look_again_after),
          folders_at_most_(folders_at_most), failures_(failures) {}

    void visit(const TreeEntry& e) override {
        if (!changed_since_stamp(e.st) || multi_link(e.st)) return;
        pause_point(LockDownStage::met, e);
        PinnedEntry pin;
        bool pinned = false, narrowed_first = false;
        std::optional<struct stat> taken;  // the status before this walk handed the entry over
        struct stat st = e.st;
        const std::string_view name = entry_name(e);
        if (hand_over_ && may_take(st)) {
            if (int r = pin.pin(e); r < 0) return failures_.note(e.path, r);
            pinned = true;
            st = pin.st();
            if (may_take(st)) {
                // The site user's own entry gets its narrowed mode while the group is still its
                // own, so the web server's group never holds the mode the site's PHP gave it.
                if (st.st_uid == *plan_.site_uid) {
                    const Narrowing n = narrow(pin, name, e.path, st.st_mode & S_IFMT, Origin::site_user);
                    if (n != Narrowing::set && n != Narrowing::already) return;
                    narrowed_first = n == Narrowing::set;
                    if (narrowed_first && takes_from_group(st, name)) {
                        pause_point(LockDownStage::held, e);
                        return hold(e, st);
                    }
                }
                if (int r = pin.set_owner(*plan_.site_uid, *plan_.web_gid); r < 0) return failures_.note(e.path, r);
                taken = st;
                if (linked_meanwhile(pin, *taken, e.path)) return;
                st = pin.st();  // read again by linked_meanwhile, unless that failed
                pause_point(LockDownStage::owner_set, e);
            }
        }
        // The owner change above moved the status change time, as chown does for the later runs.
        if (!plan_.site_uid || st.st_uid != *plan_.site_uid || !changed_since_stamp(st)) return;
        if (!narrowed_first) {
            // What the web server's user owned until now it could read: it keeps group read.
            const Origin origin = taken && taken->st_uid != *plan_.site_uid ? Origin::web_server : Origin::site_user;
            if (narrowed(st, name, origin) == (st.st_mode & 07777)) return;
            if (!pinned)
                if (int r = pin.pin(e); r < 0) return failures_.note(e.path, r);
            if (narrow(pin, name, e.path, st.st_mode & S_IFMT, origin) == Narrowing::refused) return;
        }
        // Until the narrowed mode is in place the web server's user may still link the file.
        if (taken && !linked_meanwhile(pin, *taken, e.path) && e.self_fd < 0) {
            pause_point(LockDownStage::waiting, e);
            look_again_later(std::move(pin), *taken);
        }
    }

    // After the walk (finish_lock_down): the entries still held, in the order of their narrowing,
    // and whether this visitor has entries waiting for their last look or a group.
    const std::deque<Held>& held() const { return held_; }
    bool unfinished() const { return !held_.empty() || !recent_.empty(); }

    // The last look at the entries handed over that still wait for one.
    void last_looks() {
        for (auto& [pin, before] : recent_) linked_meanwhile(pin, before, {});
        recent_.clear();
    }

    // Once every visitor has given their group: the held entries' folders closed.
    void drop_held() {
        held_.clear();
        folders_.clear();
    }

    // The held entry, its hold passed, gets the web server's group, and is then looked at again
    // as any other handed over, unless it changed meanwhile: no longer the site user's, of its
    // kind or alone, given the group by someone else, or widened again by the site user, whose
    // own choice for its own file that is (it keeps its own group). One renamed meanwhile keeps
    // its own group. Any visitor may give it, once the one that met it no longer walks.
    void give_group(const Held& h) {
        PinnedEntry pin;
        if (int r = pin.pin_at(h.at, h.name_at(), &h.before); r < 0) return failures_.note(h.path, r);
        const struct stat& now = pin.st();
        const std::string_view name = base_name(h.path);
        if (now.st_uid != *plan_.site_uid || (now.st_mode & S_IFMT) != (h.before.st_mode & S_IFMT) ||
            multi_link(now) || now.st_gid == *plan_.web_gid || takes_from_group(now, name))
            return;
        if (int r = pin.set_owner(*plan_.site_uid, *plan_.web_gid); r < 0) return failures_.note(h.path, r);
        if (linked_meanwhile(pin, h.before, h.path)) return;
        pause_point(LockDownStage::owner_set, name);
        look_again_later(std::move(pin), h.before);
    }

    void unreadable(std::string_view path, int err) override { failures_.note(path, err); }

private:
    bool changed_since_stamp(const struct stat& st) const {
        return !plan_.newer || later(st.st_ctim, *plan_.newer);
    }

    // The web server's entries, and the site user's own whose group is not the web server's:
    // what the site's PHP makes gets the site user's group, and the narrowed modes would then
    // shut the web server out of uploads it must serve.
    bool may_take(const struct stat& st) const {
        if (plan_.take_from && st.st_uid == *plan_.take_from) return true;
        return st.st_uid == *plan_.site_uid && st.st_gid != *plan_.web_gid;
    }

    // A non-folder with more than one link may be another website's file linked in here:
    // neither its owner nor its mode is changed.
    static bool multi_link(const struct stat& st) {
        return !S_ISDIR(st.st_mode) && st.st_nlink > 1;
    }

    // A hard link made while the entry changed hands (the web server's user may link a file
    // it owns into another website's folder) would leave the site user's file there: the
    // entry gets its old owner and mode back. `path` names it should that fail; the later look
    // no longer has the walk's path at hand and asks the descriptor.
    bool linked_meanwhile(PinnedEntry& pin, const struct stat& before, std::string_view path) {
        if (pin.refresh() < 0 || S_ISDIR(before.st_mode) || pin.st().st_nlink <= 1) return false;
        const int owner = pin.set_owner(before.st_uid, before.st_gid);
        const int mode = S_ISLNK(before.st_mode) ? 0 : pin.set_mode(before.st_mode & 07777);
        if (owner < 0 || mode < 0)
            failures_.note(path.empty() ? pin.where() : std::string(path), owner < 0 ? owner : mode);
        return true;
    }

    // Gives the pinned entry, as it is now, its narrowed mode; refused when it is no longer the
    // site user's, is no longer of `kind` or has another link.
    Narrowing narrow(PinnedEntry& pin, std::string_view name, std::string_view path, mode_t kind, Origin origin) const {
        const struct stat& now = pin.st();
        if (now.st_uid != *plan_.site_uid || (now.st_mode & S_IFMT) != kind || multi_link(now))
            return Narrowing::refused;
        const mode_t want = narrowed(now, name, origin);
        if (want == (now.st_mode & 07777)) return Narrowing::already;
        if (int r = pin.set_mode(want); r < 0) {
            failures_.note(path, r);
            return Narrowing::failed;
        }
        return Narrowing::set;
    }

    mode_t narrowed(const struct stat& st, std::string_view name, Origin origin) const {
        const mode_t m = st.st_mode & 07777;
        if (S_ISDIR(st.st_mode)) {
            // A folder the site's PHP closed to everyone else (mkdir 0700) keeps the web server
            // out of what it holds: nginx would otherwise serve the media the minute pass makes
            // readable there. The web server's own folders it passed through as their owner.
            if (origin == Origin::site_user && !(m & (S_IRWXG | S_IRWXO))) return folder_mode(m) & ~S_IXGRP;
            return folder_mode(m);
        }
        if (!S_ISREG(st.st_mode)) return m;  // links, sockets, FIFOs and devices keep their modes
        if (is_private(name)) return private_file_mode(m);
        // A file of the site user that no one but its owner could read was kept so on purpose,
        // unless it is of a type a web page shows (WordPress makes an upload 0600 after its
        // folder's 0710).
        if (origin == Origin::site_user && !(m & (S_IRGRP | S_IROTH)) && !is_media(name)) return private_file_mode(m);
        return readable_file_mode(m);
    }

    // find's -name: fnmatch without flags, so "*" also matches a leading dot.
    bool is_private(std::string_view name) const {
        const std::string n(name);
        for (const auto& pattern : plan_.private_names)
            if (fnmatch(pattern.c_str(), n.c_str(), 0) == 0) return true;
        return false;
    }

    // The name's last extension, compared without regard to case (ASCII only, as the types are).
    bool is_media(std::string_view name) const {
        const size_t dot = name.rfind('.');
        if (dot == std::string_view::npos) return false;
        const std::string_view ext = name.substr(dot + 1);
        for (const auto& type : plan_.media_types)
            if (same_letters(ext, type)) return true;
        return false;
    }

    // Whether the site user's own entry, as `st` shows it, has bits for its group that its
    // narrowed mode takes away.
    bool takes_from_group(const struct stat& st, std::string_view name) const {
        return st.st_mode & S_IRWXG & ~narrowed(st, name, Origin::site_user);
    }

    void hold(const TreeEntry& e, const struct stat& before) {
        const int at = held_folder(e);
        if (at < 0) return failures_.note(e.path, at);
        const auto until = std::chrono::steady_clock::now() + kGroupHold;
        held_.push_back({at, before, std::string(e.path), until, e.dir_fd < 0});
    }

    // The descriptor the held entries of e's folder share, or -errno: one duplicate per folder,
    // at most folders_at_most_ at once. The top, which has no folder here, is held by its own,
    // which its own entries then share.
    int held_folder(const TreeEntry& e) {
        const int fd = e.dir_fd < 0 ? e.self_fd : e.dir_fd;
        struct stat st;
        if (fstat(fd, &st) != 0) return -errno;
        // Found by inode: the walk may have closed a folder and reopened it under another number,
        // or given its number to another folder.
        const std::pair<dev_t, ino_t> inode{st.st_dev, st.st_ino};
        if (auto it = folders_.find(inode); it != folders_.end()) return it->second.get();
        if (folders_.size() >= folders_at_most_) release_held();
        UniqueFd dup(fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (!dup) return -errno;
        return folders_.emplace(inode, std::move(dup)).first->second.get();
    }

    // As many folders held as this worker may keep: one wait for all its held entries, until
    // the hold of the newest has passed; then each gets the web server's group.
    void release_held() {
        std::this_thread::sleep_until(held_.back().until);
        for (const Held& h : held_) give_group(h);
        drop_held();
    }

    // The kernel checks whether a link may be made before it makes it: a link whose check
    // passed just before the owner or mode changed can still land after the look above. Each
    // entry handed over is looked at once more a while later.
    void look_again_later(PinnedEntry pin, const struct stat& before) {
        recent_.emplace_back(std::move(pin), before);
        if (recent_.size() < look_again_after_) return;
        linked_meanwhile(recent_.front().first, recent_.front().second, {});
        recent_.pop_front();
    }

    const LockDownPlan& plan_;
    const bool hand_over_;
    const size_t look_again_after_;
    const size_t folders_at_most_;
    WalkFailures& failures_;
    std::deque<std::pair<PinnedEntry, struct stat>> recent_;
    std::deque<Held> held_;
    std::map<std::pair<dev_t, ino_t>, UniqueFd> folders_;  // of the held entries, by inode
};

// Held entries a worker takes at a time once the hold has passed.
constexpr size_t kGroupShare = 64;

// Every entry still held gets the web server's group once its hold has passed, which for most
// of a long walk's has when the walk ends: the held entries are shared out among the workers
// whichever visitor met them (one worker meets all entries of a folder, and a website's PHP may
// write thousands into one), then each visitor gives its last looks. A worker for each
// kGroupShare held entries, and one for each visitor with entries waiting for their last look.
void finish_lock_down(const std::vector<std::unique_ptr<LockDown>>& visitors) {
    std::vector<const Held*> held;
    std::vector<LockDown*> doers, idle;
    for (const auto& v : visitors) {
        for (const Held& h : v->held()) held.push_back(&h);
        (v->unfinished() ? doers : idle).push_back(v.get());
    }
    for (size_t i = 0; i < idle.size() && doers.size() * kGroupShare < held.size(); ++i) doers.push_back(idle[i]);
    if (doers.empty()) return;
    std::atomic<size_t> next{0};
    run_workers(
        doers.size(),
        [&](size_t i) {
            for (size_t k; (k = next.fetch_add(kGroupShare)) < held.size();)
                for (size_t j = k; j < std::min(k + kGroupShare, held.size()); ++j) {
                    std::this_thread::sleep_until(held[j]->until);
                    doers[i]->give_group(*held[j]);
                }
            doers[i]->last_looks();
        },
        [] {});
    for (const auto& v : visitors) v->drop_held();
}

}  // namespace

std::optional<timespec> reference_time(const std::string& stamp) {
    struct stat st;
    if (lstat(stamp.c_str(), &st) != 0) return {};
    return st.st_mtim;
}

std::optional<std::string> lock_down_tree(const std::string& path, const LockDownPlan& plan) {
    // Independent subtrees on every core. Each entry still meets the four runs' steps in order,
    // on one worker; a worker's descriptors go to the folders it holds open, to the entries
    // waiting for their second look and to the folders of those waiting for the web server's
    // group.
    const WorkerPlan workers = plan_workers();
    const size_t open_levels = std::min<size_t>(workers.fds_each / 3, 128);
    const size_t look_again_after = std::clamp<size_t>(workers.fds_each / 2, 8, 256);
    const size_t held_folders = std::clamp<size_t>(workers.fds_each / 6, 4, 4096);
    WalkFailures failures;
    std::vector<std::unique_ptr<LockDown>> visitors;
    std::vector<TreeVisitor*> each;
    for (size_t i = 0; i < workers.workers; ++i) {
        visitors.push_back(std::make_unique<LockDown>(plan, look_again_after, held_folders, failures));
        each.push_back(visitors.back().get());
    }
    walk_tree_parallel(path, each, open_levels);
    finish_lock_down(visitors);
    if (failures.count() == 0) return {};
    return failures.summary("the lock-down could not change or reach", "of " + utf8_escaped(path));
}

}  // namespace pf
