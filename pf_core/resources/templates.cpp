// The texts of a site's PHP-FPM pool file, systemd unit file and nginx hook file.
#include <string>
#include <string_view>

#include "system/errors.h"
#include "system/file_io.h"
#include "binding/interp.h"
#include "system/site_name.h"
#include "binding/regex.h"
#include "pf_core/core.h"

namespace pf::core {
namespace {

// A reload (USR2) and a stop (SIGQUIT) let running requests finish, for at most the unit's stop
// time-out of 20 s, after which systemd kills what is left: a visitor's upload or form is not cut.
constexpr const char* kPoolTemplate =
    "; Pinfold pool for site %(id)d - written by the Pinfold plugin, do not edit\n"
    "[global]\n"
    "pid = /run/pinfold/%(id)d/php-fpm.pid\n"
    "error_log = %(logs)s/%(id)d.fpm.log\n"
    "daemonize = no\n"
    "process_control_timeout = 20s\n"
    "\n"
    "[site%(id)d]\n"
    "user = %(u)s\n"
    "group = %(u)s\n"
    "listen = %(sock)s\n"
    "listen.owner = %(u)s\n"
    "listen.group = %(web)s\n"
    "listen.mode = 0660\n"
    "pm = ondemand\n"
    "pm.max_children = %(workers)d\n"
    "pm.process_idle_timeout = 30s\n"
    "pm.max_requests = 500\n"
    "request_terminate_timeout = 300\n"
    "chdir = /\n"
    "catch_workers_output = yes\n"
    "php_admin_value[open_basedir] = %(path)s/:%(tmp)s/\n"
    "php_admin_value[upload_tmp_dir] = %(tmp)s\n"
    "php_admin_value[session.save_path] = %(tmp)s\n"
    "php_admin_value[sys_temp_dir] = %(tmp)s\n"
    "php_admin_value[error_log] = %(logs)s/%(id)d.php.log\n"
    "env[TMPDIR] = %(tmp)s\n"
    "env[TMP] = %(tmp)s\n"
    "env[TEMP] = %(tmp)s\n";

constexpr const char* kUnitTemplate =
    "# Written by the Pinfold plugin for aaPanel - do not edit\n"
    "[Unit]\n"
    "Description=Pinfold PHP-FPM %(php)s for %(name)s (site %(id)d)\n"
    "After=network.target\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "Slice=%(slice)s\n"
    "ExecStart=/www/server/php/%(php)s/sbin/php-fpm --nodaemonize --fpm-config %(pool)s\n"
    "ExecReload=/bin/kill -USR2 $MAINPID\n"
    "RuntimeDirectory=pinfold/%(id)d\n"
    "RuntimeDirectoryMode=0755\n"
    "UMask=0027\n"
    "OOMPolicy=continue\n"
    "Restart=on-failure\n"
    "RestartSec=3\n"
    "KillMode=mixed\n"
    "KillSignal=SIGQUIT\n"
    "TimeoutStopSec=20\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// The template filled the way the interpreter's "%" operator fills named placeholders.
std::string fill(const char* tmpl, const py::dict& values) {
    PyObject* r = PyUnicode_Format(py::str(tmpl).ptr(), values.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r).cast<std::string>();
}

// A pool file is read by PHP's ini parser: ":" separates open_basedir entries, ";" starts a
// comment, quotes, "$" (environment expansion) and the operator characters change the value,
// and a blank lets a following word be read as a PHP constant.
void require_pool_safe_path(py::handle path, const std::string& text) {
    constexpr std::string_view kSpecial = " :;\"'$=&|^~()!";
    bool bad = has_control_character(text);
    for (char c : text) bad = bad || kSpecial.find(c) != std::string_view::npos;
    if (bad)
        throw ValueError("Site folder " + py_str(py::repr(path)) +
                         " cannot go into a PHP-FPM pool file: it holds a blank, a control character "
                         "or one of : ; \" ' $ = & | ^ ~ ( ) !");
}

// The version text names a folder in ExecStart, where "/", blanks, "$" and "%" would change
// the command systemd runs; aaPanel's versions are digits only.
void require_php_version(const std::string& php) {
    static const Regex version("\\A\\d+\\Z");
    if (!version.search(php))
        throw ValueError("PHP version " + py_str(py::repr(py::str(php))) + " is not a version number.");
}

std::string pool_conf(py::object site_id, py::object path, py::object lim) {
    std::string user = pf_core::user_name(site_id);
    std::string tmp = pf_core::tmp_path(site_id);
    py::dict v;
    v["id"] = py_int(site_id);
    v["u"] = user;
    v["sock"] = pf_core::sock_path(site_id);
    v["web"] = pf_common::web_user();
    v["workers"] = py_int(lim[py::str("workers")]);
    py::object folder = path.attr("rstrip")("/");
    v["path"] = folder;
    v["tmp"] = tmp;
    v["logs"] = pf_common::logs();
    require_pool_safe_path(path, py_str(folder));
    return fill(kPoolTemplate, v);
}

std::string unit_conf(py::object site_id, py::object name, py::object php) {
    py::dict v;
    v["id"] = py_int(site_id);
    std::string name_text = py_str(name), php_text = py_str(php);
    v["name"] = name_text;
    v["php"] = php_text;
    v["slice"] = pf_common::slice();
    v["pool"] = pf_core::pool_path(site_id);
    require_plain_host_name(name_text);
    require_php_version(php_text);
    return fill(kUnitTemplate, v);
}

// The include file name becomes a path read as root: only aaPanel's own names are taken.
void require_php_include_name(const std::string& inc) {
    static const Regex include_name("\\Aenable-php-\\d+(-wpfastcgi)?\\.conf\\Z");
    if (!include_name.search(inc))
        throw ValueError("PHP include " + py_str(py::repr(py::str(inc))) +
                         " is not an aaPanel PHP include file name (enable-php-<version>.conf).");
}

// aaPanel's PHP include file with its PHP-FPM target turned to the site's own socket.
std::string ext_conf(py::object site_id, py::object inc) {
    py::object src_obj = py::str(pf_common::ngx_conf_dir()) + py::str("/") + inc;
    std::string src = py_str(src_obj);
    require_php_include_name(py_str(inc));
    std::string text = read_text_file(src);
    std::string sock = pf_core::sock_path(site_id);

    static const Regex aapanel_socket("unix:/tmp/php-cgi-\\d+\\.sock");
    static const Regex any_pass("fastcgi_pass\\s+[^;]+;");
    // aaPanel's own socket first; only an include without one has every fastcgi_pass redirected.
    auto replaced = aapanel_socket.replace_all(text, "unix:" + sock);
    if (replaced.second == 0) replaced = any_pass.replace_all(text, "fastcgi_pass unix:" + sock + ";");
    const auto& [out, count] = replaced;
    if (count == 0 || out.find("location") == std::string::npos)
        throw RuntimeError("Could not read " + src + " (unexpected format).");

    return "# Pinfold: PHP of this site runs in its own pool (" + pf_core::unit_name(site_id) +
           "). Written by the plugin, do not edit.\n" + strip_ws(out) + "\n";
}

}  // namespace

void register_templates(py::module_& m) {
    m.def("pool_conf", &pool_conf, "Text of the site's PHP-FPM pool file.", py::arg("site_id"), py::arg("path"),
          py::arg("lim"));
    m.def("unit_conf", &unit_conf, "Text of the site unit's systemd unit file.", py::arg("site_id"),
          py::arg("name"), py::arg("php"));
    m.def("ext_conf", &ext_conf, "Text of the site's nginx hook file.", py::arg("site_id"), py::arg("inc"));
}

}  // namespace pf::core
