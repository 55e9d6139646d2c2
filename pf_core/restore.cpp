// The restore: puts back the owners and modes the permission snapshot recorded, then hands
// every entry the site user still owns to the web server's user and group.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>

#include <climits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/beneath.h"
#include "base/errors.h"
#include "base/gzip_stream.h"
#include "base/path_set.h"
#include "base/pinned_entry.h"
#include "base/text_arg.h"
#include "base/tree_walk.h"
#include "pf_core/core.h"

namespace pf::core {
namespace {

struct RestoreIds {
    std::optional<uid_t> web_uid;
    std::optional<gid_t> web_gid;
    std::optional<uid_t> site_uid;
};

// One snapshot line split at its first three tabs.
struct SnapshotLine {
    std::string text;
    size_t tab[3];

    bool split() {
        size_t at = 0;
        for (size_t& t : tab) {
            t = text.find('\t', at);
            if (t == std::string::npos) return false;
            at = t + 1;
        }
        return true;
    }
    std::string_view field(int i) const {
        size_t from = i == 0 ? 0 : tab[i - 1] + 1;
        return std::string_view(text).substr(from, i == 3 ? std::string::npos : tab[i] - from);
    }
    std::string_view path() const { return field(3); }
};

// int(field, base) as the interpreter reads it. Plain digits are read here without taking the
// interpreter lock; anything else goes to the interpreter, which raises ValueError for it.
long long field_int(std::string_view field, int base) {
    if (!field.empty() && field.size() <= 15 && field.find_first_not_of(base == 8 ? "01234567" : "0123456789") ==
                                                    std::string_view::npos)
        return std::stoll(std::string(field), nullptr, base);
    py::gil_scoped_acquire locked;
    py::object text = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(field.data(), Py_ssize_t(field.size()), "surrogateescape"));
    if (!text) throw py::error_already_set();
    py::object value = py::reinterpret_steal<py::object>(PyLong_FromUnicodeObject(text.ptr(), base));
    if (!value) throw py::error_already_set();
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    return overflow > 0 ? LLONG_MAX : overflow < 0 ? LLONG_MIN : v;
}

[[noreturn]] void overflow(const char* what) {
    py::gil_scoped_acquire locked;
    PyErr_SetString(PyExc_OverflowError, what);
    throw py::error_already_set();
}

// An owner or group as os.lchown takes it: -1 leaves it as it is.
unsigned owner_field(std::string_view field, const char* name) {
    long long v = field_int(field, 10);
    if (v < -1) overflow((std::string(name) + " is less than minimum").c_str());
    if (v >= 0xFFFFFFFFll) overflow((std::string(name) + " is greater than maximum").c_str());
    return unsigned(v);
}

mode_t mode_field(std::string_view field) {
    long long v = field_int(field, 8);
    if (v > INT_MAX) overflow("signed integer is greater than maximum");
    if (v < INT_MIN) overflow("signed integer is less than minimum");
    return mode_t(v) & 07777;
}

class Restore {
public:
    Restore(std::string path, const RestoreIds& ids) : path_(std::move(path)), ids_(ids) {}

    // Every line of the snapshot, in order. A line is put in place once the next one is read:
    // a line followed by one below its path recorded a folder.
    void apply_snapshot(const std::string& snap) {
        top_ = open_no_follow(path_, O_PATH | O_DIRECTORY);
        cursor_.emplace(top_.get());
        GzipLineReader reader(snap);
        SnapshotLine pending, line;
        bool has_pending = false;
        for (;;) {
            bool more;
            try {
                more = reader.next(line.text);
            } catch (...) {
                if (has_pending) apply(pending, {});  // the lines read before the damage count
                throw;
            }
            if (!more) break;
            if (!line.split()) continue;
            known_.add(line.path());
            if (has_pending) apply(pending, line.path());
            std::swap(pending, line);
            has_pending = true;
        }
        if (has_pending) apply(pending, {});
    }

    // Entries the site user owns now go to the web server; new ones get plain modes.
    void hand_back() {
        struct HandBack : TreeVisitor {
            Restore& r;
            explicit HandBack(Restore& restore) : r(restore) {}
            void visit(const TreeEntry& e) override {
                const uid_t site = *r.ids_.site_uid;
                if (e.st.st_uid != site) return;
                PinnedEntry pin;
                if (!pin.pin(e) || pin.st().st_uid != site) return;
                if (pin.set_owner(*r.ids_.web_uid, *r.ids_.web_gid) != 0) return;
                const struct stat& st = pin.st();  // the kind, which the owner change keeps
                if (S_ISLNK(st.st_mode) || r.known_.contains(e.path)) return;
                pin.set_mode(S_ISDIR(st.st_mode) ? 0755 : 0644);
            }
        } visitor(*this);
        walk_tree(path_, visitor);
    }

private:
    void apply(const SnapshotLine& line, std::optional<std::string_view> next_path) {
        std::string rel;
        if (!relative_to(path_, line.path(), rel)) return;
        PinnedEntry pin;
        if (!reach(rel, pin)) return;
        const struct stat before = pin.st();
        const bool folder = S_ISDIR(before.st_mode);
        // The snapshot has no kind column. What it does show: a line followed by lines below
        // its path was a folder, and only links print as 777.
        if (!folder && next_path && relative_to(line.path(), *next_path, rel) && !rel.empty()) return;
        if (S_ISLNK(before.st_mode) && line.field(0) != "777") return;
        // Everything the isolation changed belongs to the site user now. Anything else was
        // renamed into place by the site user (root's key swapped with a page, say) and keeps
        // its owner and mode.
        if (!owned_by_site_user(before.st_uid)) return;
        const uid_t uid = owner_field(line.field(1), "uid");
        const gid_t gid = owner_field(line.field(2), "gid");
        const bool same_owner = before.st_uid == uid && before.st_gid == gid;
        if (!same_owner && pin.set_owner(uid, gid) != 0) return;
        if (S_ISLNK(before.st_mode)) return;
        mode_t mode = mode_field(line.field(0));
        if (!folder && !may_keep_set_id(before, uid, gid)) mode &= ~(S_ISUID | S_ISGID);
        // An owner change may have cleared set-ID bits, so the mode is set again after one.
        if (!same_owner || mode != (before.st_mode & 07777)) pin.set_mode(mode);
    }

    // The recorded entry, reached without following a link below the site folder.
    bool reach(const std::string& rel, PinnedEntry& pin) {
        if (rel.empty()) return pin.pin_path(path_);
        if (!top_) return false;
        try {
            auto [dir, name] = cursor_->parent_at(rel);
            return pin.pin_at(dir, name.c_str());
        } catch (const SysError&) {
            return false;
        }
    }

    // The site user's entry; once the site user is gone, one whose owner has no account.
    bool owned_by_site_user(uid_t uid) {
        if (ids_.site_uid) return uid == *ids_.site_uid;
        auto known = has_account_.find(uid);
        if (known != has_account_.end()) return !known->second;
        struct passwd pw, *found = nullptr;
        std::vector<char> buf(16384);
        const bool exists = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found;
        has_account_.emplace(uid, exists);
        return !exists;
    }

    // Set-user-ID and set-group-ID come back on a file only when they cannot lend anyone's
    // rights to content the site user wrote: a single-link regular file that either keeps its
    // owner and group, or goes back from the site user to the web server's user and group,
    // whose own files may carry those bits anyway.
    bool may_keep_set_id(const struct stat& before, uid_t uid, gid_t gid) const {
        if (!S_ISREG(before.st_mode) || before.st_nlink != 1) return false;
        if (before.st_uid == uid && before.st_gid == gid) return true;
        return ids_.web_uid && ids_.web_gid && uid == *ids_.web_uid && gid == *ids_.web_gid &&
               (before.st_uid == *ids_.web_uid || (ids_.site_uid && before.st_uid == *ids_.site_uid));
    }

    std::string path_;
    RestoreIds ids_;
    UniqueFd top_;
    std::optional<BeneathCursor> cursor_;
    PathSet known_;
    std::unordered_map<uid_t, bool> has_account_;
};

std::optional<unsigned> lookup(const char* fn, const std::string& name) {
    py::object id = C.attr(fn)(name);
    if (id.is_none()) return {};
    return id.cast<unsigned>();
}

void restore_perms(py::handle site_id, const Text& path, const Text& user) {
    const std::string web = C.text("WEB_USER");
    RestoreIds ids;
    ids.web_uid = lookup("uid_of", web);
    ids.web_gid = lookup("gid_of", web);
    const std::string snap = self.attr("snap_path")(site_id).cast<std::string>();
    ids.site_uid = lookup("uid_of", user);
    py::gil_scoped_release unlocked;
    Restore restore(path, ids);
    struct stat st;
    if (stat(snap.c_str(), &st) == 0) restore.apply_snapshot(snap);
    if (!ids.site_uid || !ids.web_uid || !ids.web_gid) return;
    if (stat(path.s.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    restore.hand_back();
}

}  // namespace

void register_restore(py::module_& m) {
    m.def("restore_perms", &restore_perms, "Put back the owners and modes of a site folder from its snapshot.",
          py::arg("site_id"), py::arg("path"), py::arg("user"));
}

}  // namespace pf::core
