// The fixed paths and the data folders that hold this system's own files.
#include <sys/stat.h>

#include <cerrno>

#include "system/errors.h"
#include "system/file_io.h"
#include "pf_common/common.h"

namespace pf::common {
namespace {

struct DataFolder {
    const char* constant;
    mode_t mode;
};

// Created in this order; the mode is set again on every call so a hand-made change goes back.
constexpr DataFolder kDataFolders[] = {
    {"BASE", 0755}, {"POOLS", 0700}, {"TMP", 0711}, {"LOGS", 0700}, {"WORK", 0700}, {"SNAP", 0700},
};

void ensure_dirs() {
    for (const auto& folder : kDataFolders) {
        std::string path = pf_common::text_constant(folder.constant);
        make_dirs(path, folder.mode);
        chmod(path.c_str(), folder.mode);  // a failure here is deliberately ignored
    }
}

}  // namespace

void register_paths(py::module_& m) {
    const std::string panel = "/www/server/panel";
    const std::string base = "/www/server/pinfold";
    const std::string work = "/www/backup/pinfold";
    const std::string vhost = panel + "/vhost/nginx";
    m.attr("PANEL") = panel;
    m.attr("BASE") = base;
    m.attr("POOLS") = base + "/pools";
    m.attr("TMP") = base + "/tmp";
    m.attr("LOGS") = base + "/logs";
    m.attr("WORK") = work;
    m.attr("SNAP") = work + "/snapshots";
    m.attr("STATE_FILE") = work + "/state.json";
    m.attr("LOCK_FILE") = work + "/.lock";
    m.attr("LOG_FILE") = work + "/actions.log";
    m.attr("UNIT_DIR") = "/etc/systemd/system";
    m.attr("SLICE") = "pinfold.slice";
    m.attr("NGX_VHOST") = vhost;
    m.attr("NGX_EXT") = vhost + "/extension";
    m.attr("NGX_CONF_DIR") = "/www/server/nginx/conf";
    m.attr("NGX_BIN") = "/www/server/nginx/sbin/nginx";
    m.attr("EXT_NAME") = "00-pinfold.conf";
    m.attr("FTP_PW") = "/www/server/pure-ftpd/bin/pure-pw";
    m.attr("FTP_PASSWD") = "/www/server/pure-ftpd/etc/pureftpd.passwd";
    m.attr("FTP_PDB") = "/www/server/pure-ftpd/etc/pureftpd.pdb";
    m.attr("WEB_USER") = "www";
    m.attr("PHP_INC_RE") = R"(include\s+(enable-php-(\d+)(-wpfastcgi)?\.conf)\s*;)";
    m.attr("EXT_MARK") = "# Pinfold";

    m.def("ensure_dirs", &ensure_dirs, "Create the data folders and set their modes.");
}

}  // namespace pf::common
