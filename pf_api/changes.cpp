// The three methods that change anything. Each holds the change lock from before it loads the
// state document until after it has saved it; the engine does the work and writes the log lines.
#include "base/interp.h"
#include "base/py_block.h"
#include "pf_api/api.h"

namespace pf::api {
namespace {

constexpr const char* kNotIsolated = "This website is not isolated.";

py::object change_lock() {
    return C.attr("lock")();
}

// The state record under `key`, or None; an empty value counts as none.
py::object record_of(py::object sites, const std::string& key) {
    py::object rec = sites.attr("get")(key);
    return py_truth(rec) ? rec : py::none();
}

}  // namespace

// The website list and the limits are checked before the lock, so neither waits for it.
py::object isolate_body(py::object get) {
    py::object sid = site_id_of(get);
    py::object site = C.attr("aa_site")(sid);
    if (site.is_none()) return err(py::str("Website not found."));
    py::object lim = self.attr("_limits_from")(get);
    const std::string key = site_key(sid);

    bool already = false;
    py::object rec;
    with_block(change_lock(), [&] {
        py::object st = C.attr("load_state")();
        py::object sites = st[py::str("sites")];
        if (sites.contains(key)) {
            already = true;
            return;
        }
        rec = K.attr("isolate")(site, lim);
        sites[py::str(key)] = rec;
        C.attr("save_state")(st);
    });
    if (already) return err(py::str("This website is already isolated."));

    std::string msg = "Isolated " + py_str(site[py::str("name")]);
    py::object warning = rec.attr("get")("warning");
    if (py_truth(warning)) msg += ". Note: " + py_str(warning);
    return ok(rec, py::str(msg));
}

// The record is dropped whatever steps failed: nothing retries them.
py::object unisolate_body(py::object get) {
    const std::string key = site_key(site_id_of(get));
    bool isolated = true;
    py::object errors;
    with_block(change_lock(), [&] {
        py::object st = C.attr("load_state")();
        py::object sites = st[py::str("sites")];
        py::object rec = record_of(sites, key);
        if (rec.is_none()) {
            isolated = false;
            return;
        }
        errors = K.attr("unisolate")(rec);
        sites.attr("__delitem__")(key);
        C.attr("save_state")(st);
    });
    if (!isolated) return err(py::str(kNotIsolated));

    if (!py_truth(errors)) return ok(py::none(), py::str("Back on the shared PHP pool"));
    py::dict data;
    data["errors"] = errors;
    py::str joined = py::str("; ").attr("join")(errors);
    return ok(data, py::str("Back on the shared PHP pool, with warnings: " + joined.cast<std::string>()));
}

// The record is looked up before the limits are read, so a website that is not isolated is
// answered as such whatever the request's limits hold.
py::object set_limits_body(py::object get) {
    const std::string key = site_key(site_id_of(get));
    bool isolated = true;
    py::object lim;
    with_block(change_lock(), [&] {
        py::object st = C.attr("load_state")();
        py::object sites = st[py::str("sites")];
        py::object rec = record_of(sites, key);
        if (rec.is_none()) {
            isolated = false;
            return;
        }
        lim = self.attr("_limits_from")(get, rec.attr("get")("limits"));
        sites[py::str(key)] = K.attr("set_limits")(rec, lim);
        C.attr("save_state")(st);
    });
    if (!isolated) return err(py::str(kNotIsolated));
    return ok(lim, py::str("Limits saved (active now)"));
}

}  // namespace pf::api
