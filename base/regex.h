#pragma once
// Regular expressions over UTF-8 text with the interpreter's `re` meaning for text patterns:
// \s is every character str.isspace() accepts, \d every Unicode decimal digit, "^" and "$" as
// re gives them ("$" also before a final newline, \Z only at the very end), MULTILINE on request
// ("^" also after a final newline). Offsets are bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

class Regex {
public:
    explicit Regex(std::string_view pattern, RegexFlags flags = RegexFlags::None);
    // The leftmost match at or after `from`, like re.search.
    std::optional<RegexMatch> search(std::string_view text, size_t from = 0) const;
    // Every non-overlapping match replaced by `literal` (taken as is); returns (text, count).
    std::pair<std::string, size_t> replace_all(std::string_view text, std::string_view literal) const;

private:
    std::shared_ptr<pcre2_code> code_;
};

}  // namespace pf
