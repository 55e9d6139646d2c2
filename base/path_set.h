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

    std::vector<Node> nodes_;     // node 0 is the empty path before the first name
    std::string names_;
    std::vector<uint32_t> table_; // open addressing: node index + 1, 0 for a free slot
};

}  // namespace pf
