// New limits for an isolated website while its unit keeps running.
#include <string>

#include "binding/interp.h"
#include "pf_core/engine/engine.h"

namespace pf::core {
namespace {

// Nothing is caught and nothing undone: what ran before a failure stays in force.
py::object set_limits(py::object rec, py::object lim, py::object log) {
    py::object sid = py_int(rec[py::str("id")]);
    py::object old = record_get(rec, "limits");
    if (!py_truth(old)) old = K("DEFAULT_LIMITS");
    K("apply_limits")(sid, lim);
    py::int_ old_workers = py_int(old.attr("get")("workers", 0));
    py::int_ new_workers = py_int(lim[py::str("workers")]);
    // The pool file is only read when PHP-FPM starts or reloads: rewrite it for a new worker count.
    if (!old_workers.equal(new_workers)) {
        write_generated(K("pool_path")(sid).cast<std::string>(),
                        K("pool_conf")(sid, rec[py::str("path")], lim).cast<std::string>(), 0600);
        run_cmd({py::str("systemctl"), py::str("reload"), K("unit_name")(sid)}, false);
    }
    write_log(log, "limits " + py_str(rec[py::str("name")]) + ": " + py_str(lim));
    rec[py::str("limits")] = lim;
    return rec;
}

}  // namespace

void register_set_limits(py::module_& m) {
    m.def("set_limits", &set_limits, "Apply new limits to an isolated site. Returns its state record.",
          py::arg("rec"), py::arg("lim"), py::arg("log") = log_at_load.handle());
}

}  // namespace pf::core
