// The three methods that change anything. Each holds the change lock from before it loads the
// state document until after it has saved it; the engine does the work and writes the log lines.
#include <functional>

#include "binding/interp.h"
#include "binding/py_block.h"
#include "pf_api/api.h"
#include "pf_core/site_record.h"

namespace pf::api {
namespace {

// Under the change lock: load the state document and, when its `sites` holds a non-empty record
// under `key`, hand `sites` and the record to `change`, then save the document. False when the
// website is not isolated (an empty entry stays where it is, and nothing is saved).
bool change_record(const std::string& key, const std::function<void(py::object sites, py::object rec)>& change) {
    bool isolated = false;
    with_block(pf_common::lock(), [&] {
        py::object st = pf_common::load_state();
        py::object sites = pf_common::sites_of(st);
        py::object rec = sites.attr("get")(key);
        if (!py_truth(rec)) return;
        isolated = true;
        change(sites, rec);
        pf_common::save_state(st);
    });
    return isolated;
}

py::object not_isolated() {
    return err(py::str("This website is not isolated."));
}

}  // namespace

// The website list and the limits are checked before the lock, so neither waits for it.
py::object isolate_body(py::object get) {
    const pf_core::SiteId sid = site_id_of(get);
    py::object site = pf_common::aa_site(sid);
    if (site.is_none()) return err(py::str("Website not found."));
    py::object lim = pf_api::limits_from(get);
    const std::string key = sid.text();

    bool already = false;
    py::object rec;
    with_block(pf_common::lock(), [&] {
        py::object st = pf_common::load_state();
        py::object sites = pf_common::sites_of(st);
        if (sites.contains(key)) {
            already = true;
            return;
        }
        rec = pf_core::isolate(site, lim);
        sites[py::str(key)] = rec;
        pf_common::save_state(st);
    });
    if (already) return err(py::str("This website is already isolated."));

    std::string msg = "Isolated " + py_str(pf_common::PanelSite(site).name());
    py::object warning = rec.attr("get")("warning");
    if (py_truth(warning)) msg += ". Note: " + py_str(warning);
    return ok(rec, py::str(msg));
}

// The record is dropped once the site user is gone, whatever other steps failed: nothing retries
// them. A site user userdel refused leaves the record, marked by the engine, so that un-isolating
// again finishes; until then the website is not back.
py::object unisolate_body(py::object get) {
    const std::string key = site_id_of(get).text();
    py::object errors;
    bool unfinished = false;
    bool isolated = change_record(key, [&](py::object sites, py::object rec) {
        errors = pf_core::unisolate(rec);
        unfinished = pf_core::SiteRecord(rec).unisolating();
        if (!unfinished) sites.attr("__delitem__")(key);
    });
    if (!isolated) return not_isolated();

    if (!unfinished && !py_truth(errors)) return ok(py::none(), py::str("Back on the shared PHP pool"));
    // py_str, not a cast: a text it cannot carry fails with the interpreter's own message.
    const std::string joined = py_str(py::str("; ").attr("join")(errors));
    if (unfinished) return err(py::str("Un-isolation did not finish: " + joined + ". Un-isolate again to finish."));
    py::dict data;
    data["errors"] = errors;
    return ok(data, py::str("Back on the shared PHP pool, with warnings: " + joined));
}

// The record is looked up before the limits are read, so a website that is not isolated is
// answered as such whatever the request's limits hold.
py::object set_limits_body(py::object get) {
    const std::string key = site_id_of(get).text();
    py::object lim;
    bool isolated = change_record(key, [&](py::object sites, py::object rec) {
        lim = pf_api::limits_from(get, pf_core::SiteRecord(rec).limits());
        sites[py::str(key)] = pf_core::set_limits(rec, lim);
    });
    if (!isolated) return not_isolated();
    return ok(lim, py::str("Limits saved (active now)"));
}

}  // namespace pf::api
