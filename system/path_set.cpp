/*
 * Holds paths as nodes in one vector, each with its parent's index and a slice of the shared
 * names_ text, found again through an open-addressing table keyed by parent and name. Both add and
 * contains split a path with PathSteps and walk down from node 0. They first ask resume for the
 * deepest node the path shares with the cursor's last path, and remember each node reached, so
 * paths taken in walk order skip their shared folders. add uses the set's own cursor and contains
 * the caller's.
 */
#include "system/path_set.h"

#include <algorithm>
#include <functional>

#include "system/errors.h"
#include "system/path_text.h"

namespace pf {
namespace {

size_t slot_hash(uint32_t parent, std::string_view name) {
    // The parent index, times a large odd constant, is mixed in so that one name under different
    // folders lands in different slots.
    return std::hash<std::string_view>()(name) ^ (size_t(parent) * 0x9E3779B97F4A7C15ull);
}

}  // namespace

// Node 0, with parent kNone, is the start of every path; the table size stays a power of two, so
// masking replaces the modulo.
PathSet::PathSet() : nodes_{Node{kNone, 0, 0, 0}}, table_(1024, 0) {}

uint32_t PathSet::find(uint32_t parent, std::string_view name, size_t& slot) const {
    const size_t mask = table_.size() - 1;
    // Linear probing stops at the first free slot, which is also where a new child goes; grow
    // keeps the table at most half full, so a free slot always exists.
    for (slot = slot_hash(parent, name) & mask;; slot = (slot + 1) & mask) {
        uint32_t at = table_[slot];
        if (at == 0) return kNone;
        const Node& n = nodes_[at - 1];
        if (n.parent == parent && std::string_view(names_).substr(n.name_at, n.name_len) == name) return at - 1;
    }
}

uint32_t PathSet::child(uint32_t parent, std::string_view name) {
    size_t slot;
    uint32_t found = find(parent, name, slot);
    if (found != kNone) return found;
    // These limits keep node indexes + 1 below kNone, name offsets within 32 bits and lengths
    // within the 31-bit field.
    if (nodes_.size() >= kNone - 1 || names_.size() + name.size() >= kNone || name.size() >= (1u << 31))
        throw ValueError("path set is full");
    nodes_.push_back(Node{parent, uint32_t(names_.size()), uint32_t(name.size()), 0});
    names_.append(name);
    table_[slot] = uint32_t(nodes_.size());
    if (nodes_.size() * 2 > table_.size()) grow();
    return uint32_t(nodes_.size() - 1);
}

void PathSet::grow() {
    // Each entry is rehashed into a table twice as large; entries keep their node index + 1.
    std::vector<uint32_t> old(table_.size() * 2, 0);
    old.swap(table_);
    const size_t mask = table_.size() - 1;
    for (uint32_t at : old) {
        if (at == 0) continue;
        const Node& n = nodes_[at - 1];
        size_t slot = slot_hash(n.parent, std::string_view(names_).substr(n.name_at, n.name_len)) & mask;
        while (table_[slot] != 0) slot = (slot + 1) & mask;
        table_[slot] = at;
    }
}

uint32_t PathSet::resume(Cursor& c, std::string_view path, size_t& rest) {
    std::string& last = c.last_;
    auto& nodes = c.nodes_;
    size_t m = 0;
    const size_t n = std::min(path.size(), last.size());
    while (m < n && path[m] == last[m]) ++m;
    // Components of the last path that end inside the shared bytes, and end there in `path` too.
    auto shared = [&](size_t end) {
        // For example, with last "a/bc" and path "a/b/x", m is 3: "a" ends at 1 and is shared,
        // while "bc" ends at 4 and is not. With path "a/bc/d", m is 4 and "bc" ends at m before a
        // slash in the path, so it is shared.
        return end < m || (end == m && (m == path.size() || path[m] == '/') && (m == last.size() || last[m] == '/'));
    };
    size_t lo = 0, hi = nodes.size();
    // The end offsets rise along the cursor, so the shared components form a prefix whose length
    // this binary search finds.
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (shared(nodes[mid].first)) lo = mid + 1; else hi = mid;
    }
    nodes.resize(lo);
    last.resize(lo == 0 ? 0 : nodes.back().first);
    if (lo == 0) {
        rest = 0;
        return 0;
    }
    // A path equal to "a/bc" gives rest 5, beyond its size 4, so the caller takes no step and uses
    // that node.
    rest = nodes.back().first + 1;  // past the slash; > size() when nothing is left
    return nodes.back().second;
}

void PathSet::remember(Cursor& c, std::string_view path, size_t end, uint32_t node) {
    c.last_.append(path.substr(c.last_.size(), end - c.last_.size()));
    c.nodes_.emplace_back(end, node);
}

void PathSet::add(std::string_view path) {
    size_t pos;
    uint32_t at = resume(adding_, path, pos);
    if (pos <= path.size()) {
        PathSteps steps(path.substr(pos));
        for (std::string_view name; steps.next(name);) {
            at = child(at, name);
            remember(adding_, path, size_t(name.data() + name.size() - path.data()), at);
        }
    }
    // Only added paths are marked; folders created on the way stay non-members until added
    // themselves.
    nodes_[at].member = 1;
}

bool PathSet::contains(std::string_view path, Cursor& cursor) const {
    size_t pos;
    uint32_t at = resume(cursor, path, pos);
    if (pos <= path.size()) {
        PathSteps steps(path.substr(pos));
        for (std::string_view name; steps.next(name);) {
            size_t slot;
            at = find(at, name, slot);
            // A missing step ends the lookup, and kNone makes the result false; the cursor keeps
            // the steps that were found.
            if (at == kNone) break;
            remember(cursor, path, size_t(name.data() + name.size() - path.data()), at);
        }
    }
    return at != kNone && nodes_[at].member;
}

}  // namespace pf
