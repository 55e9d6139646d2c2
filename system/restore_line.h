#pragma once
// One line of the permission snapshot and how the restore puts it back on its entry. Appliers
// on several threads share only the site folder's descriptor; each keeps its own cursor.
// Plain C++: a field that is not plain digits is read by the caller's ReadInt.
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "system/beneath.h"

namespace pf {

class PinnedEntry;
class WalkFailures;

struct RestoreIds {
    std::optional<uid_t> web_uid;
    std::optional<gid_t> web_gid;
    std::optional<uid_t> site_uid;
};

// int(text, base) as the interpreter reads a field that is not plain digits ("+5", "0o604"),
// with the interpreter's own error for one it refuses; a value beyond long long comes back as
// LLONG_MAX or LLONG_MIN. Called only on the restore's calling thread.
using ReadInt = std::function<long long(std::string_view text, int base)>;

// One snapshot line split at its first three tabs.
struct SnapshotLine {
    std::string_view text;
    size_t tab[3];

    // False for a line of fewer than four fields.
    bool split();
    std::string_view field(int i) const;
    std::string_view path() const { return field(3); }
};

// The numbers of a line, read without the interpreter where its fields are plain digits that
// fit: the common case, which any thread may then apply.
struct LineNumbers {
    uid_t uid;
    gid_t gid;
    mode_t mode;
};
std::optional<LineNumbers> plain_numbers(const SnapshotLine& line);

class LineApplier {
public:
    // The lines' paths begin with `recorded`; they are put back on the same entries below
    // `path`, which is `recorded` itself unless the folder was renamed since. `top_fd`: `path`,
    // opened without following it, or -errno of that opening; `kept`: folders the cursor holds
    // open; `read_int`: see ReadInt; `failures`: where an entry that could not be reached or
    // changed is counted, named by its path below `path`.
    LineApplier(const std::string& path, const std::string& recorded, int top_fd, const RestoreIds& ids,
                size_t kept, const ReadInt& read_int, WalkFailures& failures);

    // Puts one line back. `folder_shown`: the next line lies below this one's path, so this one
    // recorded a folder. Without `numbers` the fields are read, when they are reached, as int()
    // reads them: plain digits here, anything else through `read_int` (so only on the calling
    // thread); an owner or mode out of range is an OverflowError, as os.lchown and os.chmod give.
    void apply(const SnapshotLine& line, bool folder_shown, const LineNumbers* numbers);

private:
    [[nodiscard]] int reach(const std::string& rel, PinnedEntry& pin);
    void failed(const std::string& rel, int err);
    [[nodiscard]] int owned_by_site_user(uid_t uid);
    bool may_keep_set_id(const struct stat& before, uid_t uid, gid_t gid) const;

    const std::string& path_;
    const std::string& recorded_;
    const int top_fd_;
    const RestoreIds& ids_;
    const ReadInt& read_int_;
    WalkFailures& failures_;
    BeneathCursor cursor_;
    std::unordered_map<uid_t, int> site_user_owns_;
};

}  // namespace pf
