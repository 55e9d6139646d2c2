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
    // Where the path looked at last lies in the set: the next path in walk order starts from the
    // deepest folder the two share, so each costs the same however deep it lies. Lookups on
    // several threads at once each take a cursor of their own.
    class Cursor {
        friend class PathSet;
        // The components of that path: the text up to the end of the last one, and for each its
        // end offset and node.
        std::string last_;
        std::vector<std::pair<size_t, uint32_t>> nodes_;
    };

    PathSet();
    // Not while lookups run.
    void add(std::string_view path);
    bool contains(std::string_view path, Cursor& cursor) const;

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
    // The node of the deepest component `path` shares with the cursor's path, and where the
    // rest of `path` begins.
    static uint32_t resume(Cursor& c, std::string_view path, size_t& rest);
    static void remember(Cursor& c, std::string_view path, size_t end, uint32_t node);

    std::vector<Node> nodes_;     // node 0 is the empty path before the first name
    std::string names_;
    std::vector<uint32_t> table_; // open addressing: node index + 1, 0 for a free slot
    Cursor adding_;
};

}  // namespace pf
