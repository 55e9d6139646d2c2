#include "base/site_name.h"

#include "base/errors.h"

namespace pf {

bool is_plain_host_name(std::string_view name) {
    if (name.empty() || name.front() == '-' || name.front() == '.') return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

void require_plain_host_name(std::string_view name) {
    // The name itself stays out of the message: it may hold control characters.
    if (!is_plain_host_name(name))
        throw ValueError("The website name is not a plain host name (letters, digits, \"-\", \"_\" and \".\").");
}

}  // namespace pf
