/*
 * Wraps PCRE2 for UTF-8 text. Patterns are rewritten first so that \s, \S and \Z match what the
 * interpreter's re module means by them, then compiled with UTF and Unicode properties, and LF as
 * the only newline. search returns byte spans for the whole match and every group. replace_all
 * calls search repeatedly, copying the text between matches and inserting the literal for each
 * one.
 */
#include "base/regex.h"

#include "base/errors.h"

namespace pf {
namespace {

// What str.isspace() accepts, as a PCRE2 class body.
constexpr std::string_view kPySpace =
    "\\t\\n\\x{0b}\\f\\r\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}"
    "\\x{202f}\\x{205f}\\x{3000}";

// Rewrite \s, \S and \Z so they mean what they mean to the interpreter's re module (its \Z is
// the very end of the text, PCRE2's \z).
std::string translate(std::string_view pattern) {
    // in_class tracks whether the scan is inside a bracket class, because \s must become a class
    // body there but a whole class outside. \S inside a class is refused because it cannot be
    // written as part of that class body. Every other escape is copied as a pair, so an escaped
    // "[" or "]" never opens or closes a class. A lone backslash at the end is copied as is and
    // left for pcre2_compile to judge.
    std::string out;
    bool in_class = false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {
            char n = pattern[++i];
            if (n == 'Z' && !in_class) {
                out += "\\z";
            } else if (n == 's' || n == 'S') {
                if (in_class && n == 's') out += kPySpace;
                else if (in_class) throw ValueError("\\S inside a character class is not supported");
                else out += std::string(n == 's' ? "[" : "[^") + std::string(kPySpace) + "]";
            } else {
                out += c;
                out += n;
            }
            continue;
        }
        // A "]" just after "[" or "[^" is a member of the class, so it is copied here instead of
        // closing it: "[]a]" stays one class up to its second "]".
        if (c == '[' && !in_class) {
            in_class = true;
            out += c;
            if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
            if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
            continue;
        }
        if (c == ']' && in_class) in_class = false;
        out += c;
    }
    return out;
}

}  // namespace

// An index past the groups, or a group that did not take part, gives nullopt.
std::optional<std::string> RegexMatch::group(std::string_view text, size_t i) const {
    if (i >= spans.size() || spans[i].first == std::string::npos) return std::nullopt;
    return std::string(text.substr(spans[i].first, spans[i].second - spans[i].first));
}

Regex::Regex(std::string_view pattern, RegexFlags flags) {
    std::string translated = translate(pattern);
    // In multi-line mode the interpreter's "^" also matches after a newline that ends the text.
    uint32_t options = PCRE2_UTF | PCRE2_UCP;
    if (flags == RegexFlags::Multiline) options |= PCRE2_MULTILINE | PCRE2_ALT_CIRCUMFLEX;
    std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> ctx(
        pcre2_compile_context_create(nullptr), &pcre2_compile_context_free);
    // Only LF then ends a line for "^", "$" and ".", as in re, whatever newline the library was
    // built with.
    pcre2_set_newline(ctx.get(), PCRE2_NEWLINE_LF);
    int err = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(), options,
                                     &err, &offset, ctx.get());
    if (!code) {
        PCRE2_UCHAR msg[256];
        pcre2_get_error_message(err, msg, sizeof msg);
        throw ValueError("bad regular expression: " + std::string(reinterpret_cast<char*>(msg)));
    }
    code_.reset(code, &pcre2_code_free);
}

// Match data is sized from the pattern on each call, so a single Regex can be searched from
// several places at once. pcre2_match returns one more than the highest pair it set. Groups from
// `rc` on, and unset ones, become (npos, npos), so `spans` always has the number of capture groups
// plus one entries.
std::optional<RegexMatch> Regex::search(std::string_view text, size_t from) const {
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
        pcre2_match_data_create_from_pattern(code_.get(), nullptr), &pcre2_match_data_free);
    // Text handed in was decoded strictly, so the UTF check can be skipped.
    int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from,
                         PCRE2_NO_UTF_CHECK, md.get(), nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    // Any other failure, such as a match limit being hit, is reported instead of being read as no
    // match.
    if (rc < 0) throw RuntimeError("regular expression match failed");
    uint32_t groups = 0;
    pcre2_pattern_info(code_.get(), PCRE2_INFO_CAPTURECOUNT, &groups);
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    RegexMatch m;
    for (uint32_t i = 0; i <= groups; ++i) {
        if (int(i) < rc && ov[2 * i] != PCRE2_UNSET) m.spans.emplace_back(ov[2 * i], ov[2 * i + 1]);
        else m.spans.emplace_back(std::string::npos, std::string::npos);
    }
    return m;
}

// `copied` marks how much of `text` is already in `out`, and `pos` is where the next search
// starts. With text "ab", pattern "x*" and literal "-", empty matches at 0, 1 and 2 give "-a-b-"
// and a count of 3, as re.sub does.
std::pair<std::string, size_t> Regex::replace_all(std::string_view text, std::string_view literal) const {
    std::string out;
    size_t count = 0, pos = 0, copied = 0;
    while (pos <= text.size()) {
        auto m = search(text, pos);
        if (!m) break;
        out.append(text.substr(copied, m->start() - copied));
        out.append(literal);
        copied = m->end();
        ++count;
        if (m->end() == m->start()) {
            // An empty match: step past one whole character, as re.sub does.
            if (m->end() >= text.size()) break;
            size_t next = m->end() + 1;
            while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
            out.append(text.substr(m->end(), next - m->end()));
            copied = pos = next;
        } else {
            pos = m->end();
        }
    }
    // Appends the text after the last match, which is nothing when that match reached the end of
    // the text.
    out.append(text.substr(std::min(copied, text.size())));
    return {out, count};
}

}  // namespace pf
