/*
 * Decides whether a website name is a plain host name (ASCII letters, digits, "-", "_" and "."
 * only, not starting with "-" or "."), and whether UTF-8 text holds a control character;
 * require_plain_host_name refuses with a ValueError anything the first check rejects.
 */
#include "system/site_name.h"

#include "system/errors.h"

namespace pf {

bool is_plain_host_name(std::string_view name) {
    // An empty name is refused, and so is one starting with "-" or ".", such as "-x" or ".hidden".
    if (name.empty() || name.front() == '-' || name.front() == '.') return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

bool has_control_character(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Bytes 0x00 to 0x1f and 0x7f cover the C0 controls and DEL.
        if (c < 0x20 || c == 0x7f) return true;
        // U+0080..U+009F in UTF-8.
        if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) return true;
    }
    return false;
}

void require_plain_host_name(std::string_view name) {
    // The name itself stays out of the message: it may hold control characters.
    if (!is_plain_host_name(name))
        throw ValueError("The website name is not a plain host name (letters, digits, \"-\", \"_\" and \".\").");
}

}  // namespace pf
