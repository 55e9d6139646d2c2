#pragma once
// The ids of site users: a range of their own, handed out upward and never twice, so nothing a
// former site user left behind (a set-user-ID program, a file in a shared folder, an IPC object)
// ever acts for or reaches a later account.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pf {

// First and last id, both inclusive.
struct IdRange {
    uint64_t first;
    uint64_t last;
    bool holds(uint64_t id) const { return first <= id && id <= last; }
};

// The ranges of a subordinate id file (/etc/subuid, /etc/subgid: "name:start:count" lines): a
// normal user may map each into a namespace of its own and own files as those ids. A missing file
// lists none; a line of another form is no range. Any other read failure throws SysError, since
// skipping ranges that could not be read would hand one of them out.
std::vector<IdRange> subordinate_ranges(const std::string& path);

// The number the kept file holds, read leniently: white space and line ends around it are no part
// of it (" 65540", "65540\r\n", "65540\n\n"). 0 with `id` set; -ENOENT when the file is missing,
// -EBADMSG when it holds anything but one number, any other -errno of the read.
[[nodiscard]] int read_kept_id(const std::string& path, uint64_t& id);

// The text that file holds for `id`.
std::string kept_id_text(uint64_t id);

// Whether a login or group name is a site user's own: "pf_" and digits only.
bool is_site_account_name(const std::string& name);

// The highest id inside `range` of a site user or a site user's group, from every account the
// name service lists; nullopt when there is none.
std::optional<uint64_t> highest_site_account_id(IdRange range);

// The first id of `range` above `highest` (from the range's first when nothing was handed out or
// `highest` lies below it) that no range of `skipped` holds; nullopt when the range is used up.
std::optional<uint64_t> next_site_id(IdRange range, std::optional<uint64_t> highest,
                                     const std::vector<IdRange>& skipped);

// The id a new site user `user` and its own group take, chosen without changing anything: the
// next after the highest that `kept_file` or any site account holds, outside every range of
// /etc/subuid and /etc/subgid. A missing `kept_file` leaves the site accounts to tell. Refuses
// with a ValueError when `kept_file` exists but gives no number, when the range is used up, when
// another user or group has the id, or when a group named `user` exists with an id outside the
// range.
uint64_t choose_site_id(IdRange range, const std::string& kept_file, const std::string& user);

}  // namespace pf
