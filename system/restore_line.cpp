#include "system/restore_line.h"

#include <sys/stat.h>

#include <climits>
#include <string>

#include "system/errors.h"
#include "system/name_service.h"
#include "system/pinned_entry.h"
#include "system/walk_failures.h"

namespace pf {
namespace {

// int(field, base) as the interpreter reads it: plain digits here, anything else by `read_int`.
long long field_int(std::string_view field, int base, const ReadInt& read_int) {
    if (!field.empty() && field.size() <= 15 && field.find_first_not_of(base == 8 ? "01234567" : "0123456789") ==
                                                    std::string_view::npos)
        return std::stoll(std::string(field), nullptr, base);
    return read_int(field, base);
}

constexpr long long kMaxId = 0xFFFFFFFFll;  // -1 as an owner: leave it as it is

// An owner or group as os.lchown takes it: -1 leaves it as it is.
unsigned owner_field(std::string_view field, const char* name, const ReadInt& read_int) {
    long long v = field_int(field, 10, read_int);
    if (v < -1) throw OverflowError(std::string(name) + " is less than minimum");
    if (v >= kMaxId) throw OverflowError(std::string(name) + " is greater than maximum");
    return unsigned(v);
}

// A mode as os.chmod takes it: a C int.
mode_t mode_field(std::string_view field, const ReadInt& read_int) {
    long long v = field_int(field, 8, read_int);
    if (v > INT_MAX) throw OverflowError("signed integer is greater than maximum");
    if (v < INT_MIN) throw OverflowError("signed integer is less than minimum");
    return mode_t(v) & 07777;
}

// Digits of `base` only, below `limit`.
std::optional<unsigned long long> plain_number(std::string_view field, unsigned base, unsigned long long limit) {
    if (field.empty() || field.size() > 10) return {};
    unsigned long long v = 0;
    for (char c : field) {
        const unsigned d = unsigned(c) - '0';
        if (d >= base) return {};
        v = v * base + d;
    }
    if (v >= limit) return {};
    return v;
}

}  // namespace

bool SnapshotLine::split() {
    size_t at = 0;
    for (size_t& t : tab) {
        t = text.find('\t', at);
        if (t == std::string_view::npos) return false;
        at = t + 1;
    }
    return true;
}

std::string_view SnapshotLine::field(int i) const {
    size_t from = i == 0 ? 0 : tab[i - 1] + 1;
    return text.substr(from, i == 3 ? std::string_view::npos : tab[i] - from);
}

std::optional<LineNumbers> plain_numbers(const SnapshotLine& line) {
    auto mode = plain_number(line.field(0), 8, INT_MAX + 1ull);
    auto uid = plain_number(line.field(1), 10, kMaxId);
    auto gid = plain_number(line.field(2), 10, kMaxId);
    if (!mode || !uid || !gid) return {};
    return LineNumbers{uid_t(*uid), gid_t(*gid), mode_t(*mode) & 07777};
}

LineApplier::LineApplier(const std::string& path, const std::string& recorded, int top_fd, const RestoreIds& ids,
                         size_t kept, const ReadInt& read_int, WalkFailures& failures)
    : path_(path), recorded_(recorded), top_fd_(top_fd), ids_(ids), read_int_(read_int), failures_(failures),
      cursor_(top_fd, kept) {}

void LineApplier::apply(const SnapshotLine& line, bool folder_shown, const LineNumbers* numbers) {
    std::string rel;
    if (!relative_to(recorded_, line.path(), rel)) return;
    PinnedEntry pin;
    if (int r = reach(rel, pin); r < 0) return failed(rel, r);
    const struct stat before = pin.st();
    const bool folder = S_ISDIR(before.st_mode);
    // The snapshot has no kind column. What it does show: a line followed by lines below
    // its path was a folder, and only links print as 777.
    if (!folder && folder_shown) return;
    if (S_ISLNK(before.st_mode) && line.field(0) != "777") return;
    // Everything the isolation changed belongs to the site user now. Anything else was
    // renamed into place by the site user (root's key swapped with a page, say) and keeps
    // its owner and mode.
    const int owned = owned_by_site_user(before.st_uid);
    if (owned < 0) return failed(rel, owned);
    if (owned == 0) return;
    const uid_t uid = numbers ? numbers->uid : owner_field(line.field(1), "uid", read_int_);
    const gid_t gid = numbers ? numbers->gid : owner_field(line.field(2), "gid", read_int_);
    const bool same_owner = before.st_uid == uid && before.st_gid == gid;
    if (!same_owner)
        if (int r = pin.set_owner(uid, gid); r < 0) return failed(rel, r);
    if (S_ISLNK(before.st_mode)) return;
    mode_t mode = numbers ? numbers->mode : mode_field(line.field(0), read_int_);
    if (!folder && !may_keep_set_id(before, uid, gid)) mode &= ~(S_ISUID | S_ISGID);
    // An owner change may have cleared set-ID bits, so the mode is set again after one.
    if (!same_owner || mode != (before.st_mode & 07777))
        if (int r = pin.set_mode(mode); r < 0) failed(rel, r);
}

void LineApplier::failed(const std::string& rel, int err) {
    failures_.note(rel.empty() ? path_ : path_below(path_, rel), err);
}

// The recorded entry, reached without following a link below the site folder; 0 or -errno. A
// mount point (a line from before something was mounted there) is not the site's: -EXDEV.
int LineApplier::reach(const std::string& rel, PinnedEntry& pin) {
    if (rel.empty()) return pin.pin_path(path_);
    if (top_fd_ < 0) return top_fd_;
    int dir;
    std::string name;
    if (int r = cursor_.parent_at(rel, dir, name); r < 0) return r;
    if (int r = pin.pin_at(dir, name.c_str()); r < 0) return r;
    return cursor_.start().outside(pin.st(), pin.mnt()) ? -EXDEV : 0;
}

// 1 for the site user's entry (once the site user is gone, one whose owner has no account), 0
// for another's, or -errno of a failed look-up: that tells nothing of the owner, so the entry is
// neither changed nor taken as put back. The answer, failure included, holds for the rest of the
// run, as a failing service seldom recovers within it.
int LineApplier::owned_by_site_user(uid_t uid) {
    if (ids_.site_uid) return uid == *ids_.site_uid;
    auto known = site_user_owns_.find(uid);
    if (known != site_user_owns_.end()) return known->second;
    std::optional<UserEntry> account;
    int owns = find_user(uid, account);
    if (owns == 0) owns = !account;
    site_user_owns_.emplace(uid, owns);
    return owns;
}

// Set-user-ID and set-group-ID come back on a file only when they cannot lend anyone's
// rights to content the site user wrote: a single-link regular file that either keeps its
// owner and group, or goes back from the site user to the web server's user and group,
// whose own files may carry those bits anyway.
bool LineApplier::may_keep_set_id(const struct stat& before, uid_t uid, gid_t gid) const {
    if (!S_ISREG(before.st_mode) || before.st_nlink != 1) return false;
    if (before.st_uid == uid && before.st_gid == gid) return true;
    return ids_.web_uid && ids_.web_gid && uid == *ids_.web_uid && gid == *ids_.web_gid &&
           (before.st_uid == *ids_.web_uid || (ids_.site_uid && before.st_uid == *ids_.site_uid));
}

}  // namespace pf
