// The one edit this system makes to aaPanel's website nginx configuration: its own include of
// the website's extension folder, placed before PHP, and its removal.
#include "system/errors.h"
#include "system/file_io.h"
#include "binding/interp.h"
#include "system/site_name.h"
#include "pf_common/nginx_conf.h"

namespace pf::common {
namespace {

// A root directive on a line of its own that ends with a newline (a comment may follow the ";").
constexpr const char* kRootLine = R"(^[ \t]*root[ \t]+[^;\n]+;[^\n]*\n)";

std::string ext_include_line(const std::string& name) {
    return "    include " + pf_common::ngx_ext() + "/" + name + "/*.conf; " + pf_common::ext_mark() + "\n";
}

// Where aaPanel's own template puts such an include: right after the root line, unless that
// line ends past the start of the line holding the first PHP include; then above that line.
size_t insertion_point(const std::string& text) {
    auto root = Regex(kRootLine, RegexFlags::Multiline).search(text);
    auto php = Regex("^[^\\n]*" + pf_common::php_inc_re(), RegexFlags::Multiline).search(text);
    if (root && (!php || root->end() <= php->start())) return root->end();
    if (php) return php->start();
    throw RuntimeError("No PHP include in the site config.");
}

// A whole-file write that leaves the configuration as aaPanel made it but for the text: its
// owner, group and mode (set-id bits included) as they are now, so a reader sees the old file or
// the new one, never a partial one.
WholeFileWrite keeping_the_config() {
    WholeFileWrite how;
    how.tmp_suffix = ".pf-tmp";
    how.keep_owner_and_mode = true;
    return how;
}

// Whether the configuration holds this system's own line for the website's extension folder:
// one an isolation wrote before it was interrupted.
bool holds_own_line(const std::string& name) {
    auto text = read_text_quietly(call_site_conf(name));
    if (!text) return false;
    const std::string mark = pf_common::ext_mark(), folder = ext_folder_text(name);
    for (const std::string& line : splitlines(*text, true))
        if (line.find(mark) != std::string::npos && line.find(folder) != std::string::npos) return true;
    return false;
}

// True when the line is this system's (added now, or found marked as ours), false when the
// folder is already included before PHP by a line of aaPanel's or the administrator's.
bool add_ext_include(py::handle name_arg) {
    const std::string name = site_name_arg(name_arg);
    require_plain_host_name(name);
    if (pf_common::ext_included_before_php(py::str(name))) return holds_own_line(name);
    const std::string path = call_site_conf(name);
    const std::string text = read_text_file(path);
    if (text.find(ext_folder_text(name)) != std::string::npos)
        throw RuntimeError(
            "The site config includes its extension folder after PHP; move that line above the PHP include.");
    const size_t at = insertion_point(text);
    const std::string updated = text.substr(0, at) + ext_include_line(name) + text.substr(at);
    py::gil_scoped_release unlocked;
    write_file_replacing(path, updated, keeping_the_config());
    return true;
}

// Every marked line that names an extension folder goes, whatever website it names. The file
// is replaced whole, keeping its owner and mode, and only when a line went.
void remove_ext_include(py::handle name_arg) {
    const std::string name = site_name_arg(name_arg);
    require_plain_host_name(name);
    const std::string path = call_site_conf(name);
    auto text = read_text_quietly(path);
    if (!text) return;
    const std::string mark = pf_common::ext_mark();
    std::string kept;
    for (const std::string& line : splitlines(*text, true))
        if (line.find(mark) == std::string::npos || line.find("/extension/") == std::string::npos) kept += line;
    if (kept == *text) return;
    py::gil_scoped_release unlocked;
    write_file_replacing(path, kept, keeping_the_config());
}

}  // namespace

void register_ext_include(py::module_& m) {
    m.def("add_ext_include", &add_ext_include,
          "Add this system's include of the website's extension folder before PHP; True when added.",
          py::arg("name"));
    m.def("remove_ext_include", &remove_ext_include, "Remove every marked extension include line.",
          py::arg("name"));
}

}  // namespace pf::common
