// Why a website cannot be isolated, as one sentence for the administrator; "" when it can.
// Only reads: no file is changed, no command run, nothing logged.
#include <pwd.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "system/file_io.h"
#include "binding/fallback.h"
#include "binding/interp.h"
#include "system/site_name.h"
#include "binding/text_arg.h"
#include "pf_core/core.h"

namespace pf::core {
namespace {

// The one sentence for a name that is not a plain host name, or "" for one that is.
std::string host_name_reason(py::handle name) {
    try {
        std::optional<std::string> text;
        if (PyUnicode_Check(name.ptr())) text = encodable_text(name);
        require_plain_host_name(text ? *text : std::string());
    } catch (const ValueError& e) {
        return e.what();
    }
    return "";
}

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// A path that goes into the permission snapshot, find's output and FTP's colon-separated file
// must be absolute and hold no control character and no ":".
bool is_plain_absolute_path(const std::string& p) {
    return !p.empty() && p[0] == '/' && p.find(':') == std::string::npos && !has_control_character(p);
}

bool is_at_or_below(const std::string& path, const std::string& folder) {
    return path == folder || starts_with(path, folder + "/");
}

// Folders whose handing over would break this system, aaPanel or the machine itself, or give a
// site user the keys, logs or data of others: each of these folders and everything below it,
// and a few parents of website folders themselves (/lost+found holds what fsck saved of any
// user's files). /bin, /sbin and /lib* are links into /usr where /usr is merged, so their real
// paths are below /usr.
bool is_refused_folder(const std::string& real) {
    static const char* const trees[] = {
        "/etc",      "/usr",      "/bin",      "/sbin",       "/boot",       "/dev",         "/proc",
        "/sys",      "/run",      "/root",     "/tmp",        "/var/tmp",    "/var/lib",     "/var/log",
        "/var/cache", "/var/spool", "/var/mail", "/var/backups", "/dev/shm",  "/www/wwwlogs", "/www/server",
        "/www/backup", "/lost+found"};
    static const char* const exact[] = {"/", "/home", "/opt", "/srv", "/mnt", "/media", "/var", "/www",
                                        "/www/wwwroot"};
    for (const char* f : exact)
        if (real == f) return true;
    for (const char* t : trees)
        if (is_at_or_below(real, t)) return true;
    return starts_with(real, "/lib");  // /lib, /lib64, /libx32 ... and below
}

// An account that can log in: a shell that is not nologin or false (an empty one is /bin/sh).
bool has_login_shell(const struct passwd& pw) {
    const std::string shell = pw.pw_shell ? pw.pw_shell : "";
    const std::string base = shell.substr(shell.rfind('/') + 1);
    return base != "nologin" && base != "false";
}

// The login of an account that can log in and whose home folder is `real` or lies below it
// (its .ssh would be handed over), or "".
std::string login_home_inside(const std::string& real) {
    std::vector<std::pair<std::string, std::string>> homes;
    setpwent();
    while (struct passwd* pw = getpwent())
        if (pw->pw_dir && pw->pw_dir[0] == '/' && has_login_shell(*pw)) homes.emplace_back(pw->pw_name, pw->pw_dir);
    endpwent();
    for (const auto& [login, home] : homes) {
        py::object text = py::reinterpret_steal<py::object>(
            PyUnicode_DecodeUTF8(home.data(), Py_ssize_t(home.size()), "strict"));
        if (!text) {
            PyErr_Clear();  // a home that is not UTF-8 cannot be a website's folder
            continue;
        }
        if (is_at_or_below(py_realpath(text), real)) return login;
    }
    return "";
}

bool overlaps(const std::string& a, const std::string& b) {
    auto below = [](const std::string& inner, const std::string& outer) {
        return starts_with(inner, outer.back() == '/' ? outer : outer + "/");
    };
    return a == b || below(a, b) || below(b, a);
}

// The name of another aaPanel website whose folder contains or lies inside `real`, or "".
std::string overlapping_site(py::object site_id, const std::string& real) {
    for (py::handle other : pf_common::aa_sites()) {
        py::object id = other.attr("get")("id");
        if (id.equal(site_id)) continue;
        py::object path = other.attr("get")("path");
        if (!PyUnicode_Check(path.ptr())) continue;
        std::optional<std::string> text = encodable_text(path);
        if (!text) continue;
        std::string p = *text;
        if (p.empty() || p[0] != '/') continue;
        if (overlaps(real, py_realpath(py::str(p)))) return py_str(other.attr("get")("name"));
    }
    return "";
}

// The site nginx config names the extension folder, but not ahead of its PHP include.
std::string ext_order_reason(const std::string& name) {
    return or_value(
        [&]() -> std::string {
            std::string text = read_text_file(py_str(pf_common::site_conf(py::str(name))));
            if (text.find("/extension/" + name + "/") != std::string::npos &&
                !pf_common::ext_included_before_php(py::str(name)))
                return "The site config includes its extension folder after PHP (edited by hand?). "
                       "Move that line above the PHP include.";
            return "";
        },
        std::string("Could not read the site nginx config."));
}

std::string check_site(py::object site) {
    if (!pf_common::nginx_ok()) return "Pinfold needs Nginx (Apache and OpenLiteSpeed come later).";

    py::object type = site.attr("get")("type");
    if (py_truth(type) && !py::object(type.attr("upper")()).equal(py::str("PHP")))
        return "Only PHP websites can be isolated for now (this is a " + py_str(type) + " project).";

    py::object name = site[py::str("name")];
    std::string reason = host_name_reason(name);
    if (!reason.empty()) return reason;
    const std::string name_text = name.cast<std::string>();
    const pf_common::PhpInclude pair = pf_common::php_include(name);
    const py::object &ver = pair.version, &inc = pair.include;
    if (ver.is_none()) return "No nginx config with a PHP include found for this site.";
    if (ver.equal(py::str("00"))) return "This site has no PHP (static). Nothing to isolate.";
    if (!path_exists("/www/server/php/" + py_str(ver) + "/sbin/php-fpm")) return "PHP " + py_str(ver) + " is not installed.";
    if (!path_exists(pf_common::ngx_conf_dir() + "/" + py_str(inc))) return py_str(inc) + " not found.";
    reason = ext_order_reason(name_text);
    if (!reason.empty()) return reason;

    // Like the name, the folder stays out of this sentence: it may hold control characters.
    py::object path = site[py::str("path")];
    std::optional<std::string> encoded;
    if (PyUnicode_Check(path.ptr())) encoded = encodable_text(path);
    if (!encoded || !is_plain_absolute_path(*encoded))
        return "The site folder must be an absolute path without control characters or \":\".";
    const std::string path_text = *encoded;
    if (!is_folder(path_text)) return "Site folder " + path_text + " not found.";
    const std::string real = py_realpath(path);
    if (is_refused_folder(real)) return "Refusing to isolate " + path_text + ".";
    const std::string login = login_home_inside(real);
    if (!login.empty())
        return "Refusing to isolate " + path_text + ": it holds the home folder of " + login +
               ", an account with a login shell.";
    std::string other = overlapping_site(site.attr("get")("id"), real);
    if (!other.empty()) return "Site folder " + path_text + " overlaps the folder of website " + other + ".";
    return "";
}

}  // namespace

void register_site_check(py::module_& m) {
    m.def("check_site", &check_site, "Why the website cannot be isolated, or \"\" when it can.", py::arg("site"));
}

}  // namespace pf::core
