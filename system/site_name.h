#pragma once
#include <string_view>

namespace pf {

// A site name is outside input that ends up in paths, nginx text and include patterns. Only a
// plain host name is ever used: ASCII letters, digits, "-", "_" and ".", not starting with "-"
// or ".".
bool is_plain_host_name(std::string_view name);

// Whether UTF-8 text holds a C0 or C1 control character or DEL: a line break or an invisible
// change once the text stands in a generated file, a snapshot line or a colon-separated record.
bool has_control_character(std::string_view text);

// Writers refuse any other name with a ValueError before they touch anything.
void require_plain_host_name(std::string_view name);

}  // namespace pf
