// Module constants and the per-site names of every resource of a website.
#include "system/errors.h"
#include "binding/interp.h"
#include "system/site_name.h"
#include "binding/text_arg.h"
#include "pf_core/core.h"

namespace pf::core {
namespace {

// Publishes the module's constants (resource limit defaults and bounds, file name patterns, media
// name extensions and the site id range) and the functions that name a website's resources. Every
// per-site name is built from site_id_text(id), so one id gives the same text in each of them.
// Folder prefixes come from pf_common on each call, not when the module is registered. ext_path
// alone takes a host name rather than a site id.
const char* const kPrivateFiles[] = {
    "*.php", "*.phtml", "*.php[0-9]", "*.inc",  ".env",  ".env.*",  "*.env",     "*.ini",    "*.sql",
    "*.sql.gz", "*.sqlite", "*.sqlite3", "*.db", "*.log", "*.key", "*.pem", "*.yml", "*.yaml",
    "*.conf", "*.bak", "*.old", "*.orig", "*.swp", ".htaccess", ".htpasswd", ".user.ini",
};

// Name extensions of what nginx serves as a web page's media: images, audio, video, fonts,
// documents, style sheets and scripts.
const char* const kMediaTypes[] = {
    "jpg", "jpeg", "jpe", "png", "gif", "webp", "avif", "bmp", "ico", "svg", "tif", "tiff", "heic",
    "mp3", "m4a", "ogg", "oga", "wav", "flac", "mp4", "m4v", "webm", "ogv", "mov",
    "woff", "woff2", "ttf", "otf", "eot", "pdf", "css", "js",
};

// One dict per limit set, keyed cpu, memory, tasks and workers. The defaults 100, 1024, 64 and 10
// each lie within LIMIT_RANGE's bounds: 10–3200, 64–65536, 8–4096 and 1–200.
py::dict limits(int cpu, int memory, int tasks, int workers) {
    py::dict d;
    d["cpu"] = cpu;
    d["memory"] = memory;
    d["tasks"] = tasks;
    d["workers"] = workers;
    return d;
}

// Where site_id_text gives "7", these give pf_7, pinfold-7.service, /run/pinfold/7/php.sock and
// <snap>/7.tsv.gz.
std::string user_name(py::handle id) { return "pf_" + site_id_text(id); }
std::string unit_name(py::handle id) { return "pinfold-" + site_id_text(id) + ".service"; }
std::string unit_path(py::handle id) {
    // Built from unit_name, so the file name always matches the unit name.
    return pf_common::unit_dir() + "/" + pf_core::unit_name(id);
}
std::string pool_path(py::handle id) { return pf_common::pools() + "/" + site_id_text(id) + ".conf"; }
std::string sock_path(py::handle id) { return "/run/pinfold/" + site_id_text(id) + "/php.sock"; }
std::string tmp_path(py::handle id) { return pf_common::tmp() + "/" + site_id_text(id); }
std::string snap_path(py::handle id) { return pf_common::snap() + "/" + site_id_text(id) + ".tsv.gz"; }
std::string stamp_path(py::handle id) { return pf_common::work() + "/.stamp-" + site_id_text(id); }

std::string ext_path(py::handle name) {
    // A non-str gets the TypeError that Python's own str concatenation raises, before any
    // conversion is tried.
    if (!PyUnicode_Check(name.ptr()))
        throw py::type_error(std::string("can only concatenate str (not \"") + Py_TYPE(name.ptr())->tp_name +
                             "\") to str");
    std::string text = text_of(name);
    // The name becomes one folder component, so it must pass the plain host name check first.
    require_plain_host_name(text);
    return pf_common::ngx_ext() + "/" + text + "/" + pf_common::ext_name();
}

}  // namespace

void register_names(py::module_& m) {
    m.attr("DEFAULT_LIMITS") = limits(100, 1024, 64, 10);
    py::dict range;
    range["cpu"] = py::make_tuple(10, 3200);
    range["memory"] = py::make_tuple(64, 65536);
    range["tasks"] = py::make_tuple(8, 4096);
    range["workers"] = py::make_tuple(1, 200);
    m.attr("LIMIT_RANGE") = range;
    py::list private_files;
    // Python lists are filled from the arrays in the same order.
    for (const char* p : kPrivateFiles) private_files.append(p);
    m.attr("PRIVATE_FILES") = private_files;
    py::list media_types;
    for (const char* t : kMediaTypes) media_types.append(t);
    m.attr("MEDIA_TYPES") = media_types;
    // Site users' uids and gids, first and last: above Debian's system, normal and 60000-65535
    // ids, below its first subordinate ids.
    m.attr("SITE_IDS") = py::make_tuple(65536, 99999);

    // Each function takes the keyword site_id, except ext_path, which takes name.
    m.def("user_name", &user_name, py::arg("site_id"));
    m.def("unit_name", &unit_name, py::arg("site_id"));
    m.def("unit_path", &unit_path, py::arg("site_id"));
    m.def("pool_path", &pool_path, py::arg("site_id"));
    m.def("sock_path", &sock_path, py::arg("site_id"));
    m.def("tmp_path", &tmp_path, py::arg("site_id"));
    m.def("ext_path", &ext_path, py::arg("name"));
    m.def("snap_path", &snap_path, py::arg("site_id"));
    m.def("stamp_path", &stamp_path, py::arg("site_id"));
}

}  // namespace pf::core
