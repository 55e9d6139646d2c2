#pragma once
// A set of paths held as a tree of names: paths below one folder share their folders, so a
// million paths cost a few tens of MB rather than a copy of each whole path. Paths are bytes
// and compare exactly as texts ("a//b" and "a/b" are different paths).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pf {

class PathSet {
public:
    PathSet();
    void add(std::string_view path);
    bool contains(std::string_view path) const;

private:
    struct Node {
        uint32_t parent;
        uint32_t name_at;   // offset into names_
        uint32_t name_len : 31;
        uint32_t member : 1;
    };
    static constexpr uint32_t kNone = UINT32_MAX;

    // The node for `name` below `parent`, or kNone; `slot` gets the table slot it has or would take.
    uint32_t find(uint32_t parent, std::string_view name, size_t& slot) const;
    uint32_t child(uint32_t parent, std::string_view name);
    void grow();
    // The node of the deepest component `path` shares with the path looked at last, and where
    // the rest of `path` begins: paths in walk order share all but their last few folders, so
    // each costs the same however deep it lies.
    uint32_t resume(std::string_view path, size_t& rest) const;
    void remember(std::string_view path, size_t end, uint32_t node) const;

    std::vector<Node> nodes_;     // node 0 is the empty path before the first name
    std::string names_;
    std::vector<uint32_t> table_; // open addressing: node index + 1, 0 for a free slot
    // The components of the path looked at last: the text up to the end of the last one, and
    // for each its end offset and node.
    mutable std::string last_;
    mutable std::vector<std::pair<size_t, uint32_t>> last_nodes_;
};

}  // namespace pf
