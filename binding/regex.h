#pragma once
// Regular expressions as the interpreter's `re` module reads them, over UTF-8 text with byte
// offsets. Each pattern is compiled once by `re` and kept per module. Needs the interpreter lock.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pf {

enum class RegexFlags { None, Multiline };

struct RegexMatch {
    // (start, end) byte offsets of the whole match and of each group; (npos, npos) for a group
    // that did not take part.
    std::vector<std::pair<size_t, size_t>> spans;
    size_t start() const { return spans[0].first; }
    size_t end() const { return spans[0].second; }
    std::optional<std::string> group(std::string_view text, size_t i) const;
};

// Holds only the pattern text, so a function-local static is safe; `re` compiles it at first use.
class Regex {
public:
    explicit Regex(std::string pattern, RegexFlags flags = RegexFlags::None)
        : pattern_(std::move(pattern)), flags_(flags) {}
    // The leftmost match, like re.search.
    std::optional<RegexMatch> search(std::string_view text) const;
    // Every match replaced by `literal` (taken as is), like re.subn; returns (text, count).
    std::pair<std::string, size_t> replace_all(std::string_view text, std::string_view literal) const;

private:
    std::string pattern_;
    RegexFlags flags_;
};

}  // namespace pf
