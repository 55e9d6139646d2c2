// The plugin page's payload: every aaPanel website with its isolation state, the limit defaults
// and ranges, and a short summary of the server. Only reads: no lock, no write, no command.
#include <unistd.h>

#include <string>

#include "system/cores.h"
#include "system/file_io.h"
#include "binding/fallback.h"
#include "binding/interp.h"
#include "pf_api/api.h"
#include "pf_core/site_record.h"

namespace pf::api {
namespace {

// MemTotal of /proc/meminfo in whole MB; the first MemTotal line decides.
py::object mem_mb() {
    return or_value(
        [] {
            const std::string text = read_text_file("/proc/meminfo");
            for (size_t start = 0; start < text.size();) {
                size_t end = text.find('\n', start);
                if (end == std::string::npos) end = text.size();
                const std::string line = text.substr(start, end - start);
                if (line.rfind("MemTotal:", 0) == 0) {
                    py::list fields = py::str(line).attr("split")();
                    py::object kb = py_int(fields[1]);
                    PyObject* mb = PyNumber_FloorDivide(kb.ptr(), py::int_(1024).ptr());
                    if (!mb) throw py::error_already_set();
                    return py::reinterpret_steal<py::object>(mb);
                }
                start = end + 1;
            }
            return py::object(py::int_(0));
        },
        py::object(py::int_(0)));
}

py::dict cgroup_info() {
    py::dict unread;
    unread["v2"] = false;
    unread["controllers"] = py::list();
    py::object info = or_value(
        [] {
            py::list names = py::str(read_text_file("/sys/fs/cgroup/cgroup.controllers")).attr("split")();
            py::dict d;
            d["v2"] = true;
            d["controllers"] = names;
            d["io"] = names.contains("io");
            return py::object(d);
        },
        py::object(unread));
    return info;
}

// One row of the list: aaPanel's own values, then the record's for an isolated website, or the
// site check's reason for one that is not.
py::dict site_row(py::handle site, py::object rec) {
    const bool isolated = py_truth(rec);
    const pf_common::PanelSite listed(site);
    py::object name = listed.name();
    py::dict row;
    row["id"] = listed.id();
    row["name"] = name;
    row["path"] = listed.path();
    row["type"] = listed.type();
    row["php"] = pf_common::php_version(name);
    row["isolated"] = isolated;
    row["user"] = isolated ? pf_core::SiteRecord(rec).user() : py::none();
    for (const char* key : {"limits", "warning", "paused"})
        row[key] = isolated ? py::object(rec.attr("get")(key)) : py::none();
    row["blocked"] = isolated ? py::object(py::str("")) : pf_core::check_site(site);
    return row;
}

}  // namespace

py::object get_info_body(py::object) {
    py::object recs = pf_common::sites_of(pf_common::load_state());
    // Names compared by code point, equal names kept in aaPanel's order.
    py::object by_name = stdlib::operator_.attr("itemgetter")("name");
    py::object panel = stdlib::builtins.attr("sorted")(pf_common::aa_sites(), py::arg("key") = by_name);
    py::list rows;
    for (py::handle site : panel)
        rows.append(site_row(site, recs.attr("get")(pf_core::site_id_text(pf_common::PanelSite(site).id()))));

    py::dict server;
    server["cores"] = pf_api::cores();
    server["mem_mb"] = pf_api::mem_mb();
    server["cgroup"] = pf_api::cgroup_info();
    server["nginx"] = pf_common::nginx_ok();
    py::dict info;
    info["sites"] = rows;
    info["defaults"] = pf_core::default_limits();
    info["ranges"] = pf_core::limit_range();
    info["server"] = server;
    return ok(info);
}

void register_server_facts(py::module_& m) {
    // All online on the server, not just those this process may run on.
    m.def("_cores", [] { return count_cores(Cores::Online); }, "Processors online on the server, at least 1.");
    m.def("_mem_mb", &mem_mb, "Total memory in MB from /proc/meminfo, 0 when unknown.");
    m.def("_cgroup_info", &cgroup_info, "The cgroup v2 controllers of the server.");
}

}  // namespace pf::api
