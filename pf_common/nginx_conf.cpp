// What a website's nginx configuration says: its PHP include, its document root and whether it
// includes the website's extension folder before PHP. Nothing here writes.
#include "pf_common/nginx_conf.h"


#include "system/errors.h"
#include "system/file_io.h"
#include "binding/fallback.h"
#include "binding/interp.h"
#include "system/site_name.h"

namespace pf::common {

std::string site_name_arg(py::handle name) {
    if (!PyUnicode_Check(name.ptr()))
        throw TypeError(std::string("can only concatenate str (not \"") + Py_TYPE(name.ptr())->tp_name +
                        "\") to str");
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
    if (!utf8) {
        PyErr_Clear();  // lone surrogates: not a host name
        return {};
    }
    return std::string(utf8, size_t(size));
}

std::string call_site_conf(const std::string& name) {
    return pf_common::site_conf(py::str(name)).cast<std::string>();
}

std::optional<std::string> read_text_quietly(const std::string& path) {
    // The text is wrapped in an optional inside the lambda, so or_value can return either it or
    // the empty default.
    return or_value([&] { return std::optional<std::string>(read_text_file(path)); }, std::optional<std::string>());
}

std::optional<std::string> read_site_conf_quietly(const std::string& name) {
    // This check comes first because site_conf raises for such a name, while this function must
    // give nothing instead.
    if (!is_plain_host_name(name)) return std::nullopt;
    return read_text_quietly(call_site_conf(name));
}

// With PHP_INC_RE, 'include enable-php-74.conf;' gives group 1 'enable-php-74.conf' and group 2
// '74'. A new Regex is built on each call.
std::optional<RegexMatch> first_php_include(const std::string& text) {
    return Regex(pf_common::php_inc_re()).search(text);
}

namespace {

py::object group_or_none(const std::string& text, const RegexMatch& m, size_t i) {
    auto g = m.group(text, i);
    return g ? py::object(py::str(*g)) : py::object(py::none());
}

py::str site_conf(py::handle name) {
    std::string n = site_name_arg(name);
    require_plain_host_name(n);
    // For 'a.com' this gives the NGX_VHOST folder followed by '/a.com.conf'.
    return py::str(pf_common::ngx_vhost() + "/" + n + ".conf");
}

// (version text, include file name) of the first PHP include, or (None, None).
py::tuple php_include(py::handle name) {
    // A bad name, an unreadable file and a file without a PHP include all end in (None, None).
    auto text = read_site_conf_quietly(site_name_arg(name));
    std::optional<RegexMatch> m;
    if (text) m = first_php_include(*text);
    if (!m) return py::make_tuple(py::none(), py::none());
    // The tuple reverses the pattern's group order: the version (group 2) comes first and the
    // include file name (group 1) second.
    return py::make_tuple(group_or_none(*text, *m, 2), group_or_none(*text, *m, 1));
}

py::object php_version(py::handle name) {
    // This goes through php_include as the module holds it, so a replacement is used here as well.
    return pf_common::php_include(name).version;
}

// Quotes go after the white space, once each, so blanks inside the quotes stay.
std::string strip_quotes(const std::string& s) {
    size_t begin = s.find_first_not_of("\"'");
    if (begin == std::string::npos) return {};
    // For '"/www/a"', begin is 1 and the last non-quote is at 6, so the length is 6 and the result
    // is /www/a.
    return s.substr(begin, s.find_last_not_of("\"'") + 1 - begin);
}

py::object site_root(py::handle name, py::object path) {
    auto text = read_site_conf_quietly(site_name_arg(name));
    if (!text) return path;
    // Multiline lets ^ match at each line start, so the first line beginning with root wins. The
    // value runs to the first ';'.
    auto m = Regex(R"(^\s*root\s+([^;]+);)", RegexFlags::Multiline).search(*text);
    if (!m) return path;
    // For 'root "/www/a" ;', group 1 is '"/www/a" ', which strip_ws and then strip_quotes turn
    // into /www/a.
    return py::str(strip_quotes(strip_ws(*m->group(*text, 1))));
}

bool ext_included_before_php(py::handle name) {
    std::string n = site_name_arg(name);
    auto text = read_site_conf_quietly(n);
    if (!text) return false;
    // This is a plain text search, so a mention inside a comment counts too.
    size_t at = text->find(ext_folder_text(n));
    if (at == std::string::npos) return false;
    auto php = first_php_include(*text);
    // The result is false when there is no PHP include at all. With the folder at offset 120 and
    // the include at 300, it is true.
    return php && at < php->start();
}

// A dangling link, or a path that cannot be examined, counts as missing.
bool nginx_ok() {
    return path_exists(pf_common::ngx_bin());
}

}  // namespace

void register_nginx_conf(py::module_& m) {
    m.def("site_conf", &site_conf, "Path of the website's nginx configuration.", py::arg("name"));
    m.def("php_include", &php_include, "(version, include file) of the first PHP include, or (None, None).",
          py::arg("name"));
    m.def("php_version", &php_version, "The PHP version text of the website, or None.", py::arg("name"));
    m.def("site_root", &site_root, "The document root from the nginx configuration, else path.", py::arg("name"),
          py::arg("path"));
    m.def("ext_included_before_php", &ext_included_before_php,
          "Whether the configuration includes the extension folder before its PHP include.", py::arg("name"));
    m.def("nginx_ok", &nginx_ok, "Whether aaPanel's nginx program exists.");
}

}  // namespace pf::common
