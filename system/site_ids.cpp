#include "system/site_ids.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "system/errors.h"
#include "system/file_io.h"
#include "system/name_service.h"

namespace pf {
namespace {

// A plain decimal number of at most 18 digits (so a start and a count add up without overflow).
std::optional<uint64_t> decimal(std::string_view text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + uint64_t(c - '0');
    }
    return value;
}

std::optional<IdRange> range_of_line(std::string_view line) {
    size_t first_colon = line.find(':');
    if (first_colon == std::string_view::npos || first_colon == 0) return std::nullopt;
    std::string_view rest = line.substr(first_colon + 1);
    size_t second_colon = rest.find(':');
    if (second_colon == std::string_view::npos) return std::nullopt;
    std::optional<uint64_t> start = decimal(rest.substr(0, second_colon));
    std::optional<uint64_t> count = decimal(rest.substr(second_colon + 1));
    if (!start || !count || *count == 0) return std::nullopt;
    return IdRange{*start, *start + *count - 1};
}

}  // namespace

std::vector<IdRange> subordinate_ranges(const std::string& path) {
    std::string text;
    const int r = read_file(path, text);
    if (r == -ENOENT) return {};
    or_throw(r, "read", path);
    std::vector<IdRange> ranges;
    std::string_view rest(text);
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (std::optional<IdRange> r = range_of_line(line)) ranges.push_back(*r);
    }
    return ranges;
}

int read_kept_id(const std::string& path, uint64_t& id) {
    std::string text;
    if (int r = read_file(path, text); r < 0) return r;
    // The file may have been written by hand or by another tool: any white space around the
    // number is no reason to forget the ids handed out.
    const char* blanks = " \t\r\n\v\f";
    const size_t begin = text.find_first_not_of(blanks);
    const size_t end = text.find_last_not_of(blanks);
    std::optional<uint64_t> value;
    if (begin != std::string::npos) value = decimal(std::string_view(text).substr(begin, end - begin + 1));
    if (!value) return -EBADMSG;
    id = *value;
    return 0;
}

std::string kept_id_text(uint64_t id) { return std::to_string(id) + "\n"; }

bool is_site_account_name(const std::string& name) {
    if (name.size() <= 3 || name.compare(0, 3, "pf_") != 0) return false;
    return std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<uint64_t> highest_site_account_id(IdRange range) {
    std::optional<uint64_t> highest;
    auto see = [&](uint64_t id, const std::string& name) {
        if (range.holds(id) && is_site_account_name(name) && (!highest || id > *highest)) highest = id;
    };
    for (const UserEntry& u : all_users()) see(u.uid, u.name);
    for (const GroupEntry& g : all_groups()) see(g.gid, g.name);
    return highest;
}

std::optional<uint64_t> next_site_id(IdRange range, std::optional<uint64_t> highest,
                                     const std::vector<IdRange>& skipped) {
    uint64_t id = highest && *highest >= range.first ? *highest + 1 : range.first;
    // Ranges may overlap or follow one another: go on until no range holds the id.
    for (bool moved = true; moved && id <= range.last;) {
        moved = false;
        for (const IdRange& r : skipped)
            if (r.holds(id)) {
                id = r.last + 1;
                moved = true;
            }
    }
    if (id > range.last) return std::nullopt;
    return id;
}

namespace {

// The kept highest id, nullopt when the file is lost (the site accounts tell it again). A file
// that is there but gives no number refuses: the site accounts alone may lie below the ids
// already handed out, once their users are gone.
std::optional<uint64_t> kept_id(const std::string& path) {
    uint64_t id = 0;
    const int r = read_kept_id(path, id);
    if (r == 0) return id;
    if (r == -ENOENT) return std::nullopt;
    const std::string why = r == -EBADMSG ? "it does not hold one number" : std::strerror(-r);
    throw ValueError("The highest site id kept in " + path + " cannot be read (" + why + "), so nothing was changed.");
}

}  // namespace

uint64_t choose_site_id(IdRange range, const std::string& kept_file, const std::string& user) {
    const std::string ids = std::to_string(range.first) + "-" + std::to_string(range.last);
    // A group of the name without its user is what an isolation killed between groupadd and
    // useradd leaves; it gives way to the new id. Any other is not this system's to replace.
    std::optional<GroupEntry> own;
    or_throw(find_group(user, own), "getgrnam_r");
    if (own && !range.holds(own->gid))
        throw ValueError("A group named " + user + " exists without its user, with the gid " +
                         std::to_string(own->gid) + " outside the site ids " + ids + ", so nothing was changed.");
    std::optional<uint64_t> highest = kept_id(kept_file);
    if (std::optional<uint64_t> seen = highest_site_account_id(range); seen && (!highest || *seen > *highest))
        highest = seen;
    std::vector<IdRange> skipped;
    for (const char* file : {"/etc/subuid", "/etc/subgid"})
        for (const IdRange& r : subordinate_ranges(file)) skipped.push_back(r);
    std::optional<uint64_t> id = next_site_id(range, highest, skipped);
    if (!id)
        throw ValueError("No id is left for a new site user in " + ids +
                         " (each is handed out once; the ranges of /etc/subuid and /etc/subgid are skipped), "
                         "so nothing was changed.");
    const std::string taken = "The id " + std::to_string(*id) + " for the new site user " + user + " is taken by ";
    std::optional<UserEntry> other_user;
    or_throw(find_user(uid_t(*id), other_user), "getpwuid_r");
    if (other_user) throw ValueError(taken + "the user " + other_user->name + ", so nothing was changed.");
    std::optional<GroupEntry> other_group;
    or_throw(find_group(gid_t(*id), other_group), "getgrgid_r");
    if (other_group) throw ValueError(taken + "the group " + other_group->name + ", so nothing was changed.");
    return *id;
}

}  // namespace pf
