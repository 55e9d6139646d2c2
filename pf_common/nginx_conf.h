#pragma once
// Reading a website's nginx configuration: shared by the readers and the include-line editor.
#include <optional>
#include <string>

#include "binding/regex.h"
#include "pf_common/common.h"

namespace pf::common {

// The site name argument as UTF-8 text; a text that has no UTF-8 form comes back empty, which
// no check accepts. TypeError for anything but text.
std::string site_name_arg(py::handle name);

// site_conf as the module holds it now.
std::string call_site_conf(const std::string& name);

// The text of the config at `path`, or nothing when it cannot be read for any reason (missing,
// a folder, no permission, not UTF-8).
std::optional<std::string> read_text_quietly(const std::string& path);

// The same for the website's config; nothing as well when the name is not a plain host name.
std::optional<std::string> read_site_conf_quietly(const std::string& name);

// The first PHP include: the leftmost match of PHP_INC_RE as the module holds it now.
std::optional<RegexMatch> first_php_include(const std::string& text);

// Where the config names the website's extension folder; the trailing "/" keeps a website
// whose name merely begins with this one from counting.
inline std::string ext_folder_text(const std::string& name) {
    return "/extension/" + name + "/";
}

}  // namespace pf::common
