// aaPanel's website list: from the panel's own module when it loads, else from its database files.
#include <sys/stat.h>

#include <optional>

#include "binding/fallback.h"
#include "binding/interp.h"
#include "pf_common/common.h"
#include "pf_common/site_db.h"

namespace pf::common {
namespace {

constexpr const char* kQueryWithType = "SELECT id, name, path, status, project_type FROM sites";
constexpr const char* kQueryWithoutType = "SELECT id, name, path, status FROM sites";
constexpr int kBusyMs = 10000;

struct PanelSites {
    py::list sites;
    bool readable = false;  // some source gave a list (possibly empty)
};

py::object or_default(py::object v, const char* fallback) {
    return py_truth(v) ? v : py::str(fallback);
}

// An id from aaPanel or the caller: integers as they are, floats truncated, text parsed as a
// decimal integer; any other kind fails. Raises the interpreter's error on failure.
py::int_ site_id_int(py::handle v) {
    if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()) || PyUnicode_Check(v.ptr())) return py_int(v);
    PyErr_Format(PyExc_TypeError, "A website id must be a number or a text, not %s.", Py_TYPE(v.ptr())->tp_name);
    throw py::error_already_set();
}

py::dict site_from_row(py::handle row) {
    py::dict site;
    site["id"] = site_id_int(row["id"]);
    site["name"] = row["name"];
    site["path"] = row["path"];
    py::object get = row.attr("get");
    site["status"] = get("status");
    site["type"] = or_default(get("project_type"), "PHP");
    site["ps"] = or_default(get("ps"), "");
    return site;
}

// Step one: aaPanel's module `public`, looked up afresh on every call. Nothing when it gave no
// list of good rows; errors that are no Exception (an interrupt) still pass.
std::optional<py::list> sites_from_panel_module() {
    return or_value([]() -> std::optional<py::list> {
        py::object pub = py::module_::import("public");
        py::object rows = pub.attr("M")("sites").attr("field")("id,name,path,status,project_type,ps").attr("select")();
        if (!PyList_Check(rows.ptr())) return std::nullopt;
        py::list sites;
        for (py::handle row : rows) sites.append(site_from_row(row));
        return sites;
    }, std::nullopt);
}

py::object sql_to_python(const SqlValue& v) {
    switch (v.kind) {
        case SqlValue::Integer: return py::int_(v.integer);
        case SqlValue::Real: return py::float_(v.real);
        case SqlValue::Text: {
            PyObject* s = PyUnicode_DecodeUTF8(v.bytes.data(), Py_ssize_t(v.bytes.size()), "strict");
            if (!s) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(s);
        }
        case SqlValue::Blob: return py::bytes(v.bytes);
        case SqlValue::Null: break;
    }
    return py::none();
}

// Rows of id, name, path, status[, project_type] as panel sites; nothing when one fails.
std::optional<py::list> sites_from_sql(const std::vector<SqlRow>& rows, bool with_type) {
    return or_value([&]() -> std::optional<py::list> {
        py::list sites;
        for (const SqlRow& row : rows) {
            py::dict site;
            site["id"] = site_id_int(sql_to_python(row[0]));
            site["name"] = sql_to_python(row[1]);
            site["path"] = sql_to_python(row[2]);
            site["status"] = sql_to_python(row[3]);
            site["type"] = with_type ? or_default(sql_to_python(row[4]), "PHP") : py::str("PHP");
            sites.append(site);
        }
        return sites;
    }, std::nullopt);
}

QueryResult query_unlocked(const std::string& path, const char* sql) {
    py::gil_scoped_release unlocked;
    return query_database(path, sql, kBusyMs);
}

// The newer site.db decides whenever it holds a sites table: when it exists but cannot be read
// (busy past the time-out, broken), the older default.db is no stand-in, since an outdated copy
// would make live websites look deleted. The list is then unreadable.
PanelSites sites_from_db_files() {
    require_sqlite();
    const std::string panel = pf_common::panel();
    for (const std::string& path : {panel + "/data/db/site.db", panel + "/data/default.db"}) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) continue;
        QueryResult first = query_unlocked(path, kQueryWithType);
        if (first.outcome == QueryOutcome::Rows)
            if (auto sites = sites_from_sql(first.rows, true)) return {*sites, true};
        QueryResult second = query_unlocked(path, kQueryWithoutType);
        if (second.outcome == QueryOutcome::Rows)
            if (auto sites = sites_from_sql(second.rows, false)) return {*sites, true};
        if (second.outcome != QueryOutcome::NoTable) break;
    }
    return {py::list(), false};
}

PanelSites read_panel_sites() {
    if (auto sites = sites_from_panel_module()) return {*sites, true};
    return sites_from_db_files();
}

// The database route goes through _sites_from_db as the module holds it now.
py::object aa_sites() {
    if (auto sites = sites_from_panel_module()) return *sites;
    return pf_common::sites_from_db();
}

py::tuple aa_sites_checked() {
    PanelSites r = read_panel_sites();
    return py::make_tuple(r.sites, py::bool_(r.readable));
}

py::list sites_from_db() {
    return sites_from_db_files().sites;
}

// site_id is converted anew for each site compared, so an empty list never converts it.
py::object aa_site(py::handle site_id) {
    py::object sites = pf_common::aa_sites();
    for (py::handle site : sites) {
        py::object id = site["id"];
        if (id.equal(site_id_int(site_id))) return py::reinterpret_borrow<py::object>(site);
    }
    return py::none();
}

}  // namespace

void register_panel_sites(py::module_& m) {
    m.def("aa_sites", &aa_sites, "Every website aaPanel lists, read afresh.");
    m.def("aa_sites_checked", &aa_sites_checked,
          "(sites, readable): the list aa_sites gives, and whether any source gave one.");
    m.def("_sites_from_db", &sites_from_db, "The website list from aaPanel's database files.");
    m.def("aa_site", &aa_site, "The first listed website with this id, or None.", py::arg("site_id"));
}

}  // namespace pf::common
