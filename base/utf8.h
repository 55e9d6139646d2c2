#pragma once
#include <string>
#include <string_view>

namespace pf {

// The last `n` characters (code points) of UTF-8 text, as text[-n:] would give them.
inline std::string utf8_tail(std::string_view s, size_t n) {
    size_t i = s.size();
    while (i > 0 && n > 0) {
        --i;
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) --n;
    }
    return std::string(s.substr(i));
}

}  // namespace pf
