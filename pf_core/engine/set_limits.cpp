// New limits for an isolated website while its unit keeps running.
#include <string>

#include "binding/interp.h"
#include "pf_core/engine/engine.h"

namespace pf::core {
namespace {

// Nothing is caught and nothing undone: what ran before a failure stays in force.
py::object set_limits(py::object rec_object, py::object lim, py::object log) {
    SiteRecord rec(rec_object);
    const SiteId sid = rec.id();
    py::object old = rec.limits();
    if (!py_truth(old)) old = pf_core::default_limits();
    pf_core::apply_limits(sid, lim);
    py::int_ old_workers = py_int(old.attr("get")("workers", 0));
    py::int_ new_workers = py_int(lim[py::str("workers")]);
    // The pool file is only read when PHP-FPM starts or reloads: rewrite it for a new worker count.
    if (!old_workers.equal(new_workers)) {
        write_generated(pf_core::pool_path(sid), pf_core::pool_conf(sid, rec.path(), lim), 0600);
        pf_common::run({"systemctl", "reload", pf_core::unit_name(sid)}, Check::No);
    }
    write_log(log, "limits " + rec.name_text() + ": " + py_str(lim));
    rec.set_limits(lim);
    return rec_object;
}

}  // namespace

void register_set_limits(py::module_& m) {
    m.def("set_limits", &set_limits, "Apply new limits to an isolated site. Returns its state record.",
          py::arg("rec"), py::arg("lim"), py::arg("log") = log_at_load.handle());
}

}  // namespace pf::core
