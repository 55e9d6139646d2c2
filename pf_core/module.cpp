/*
 * Builds the pf_core Python module when the interpreter imports it. It records the module, turns
 * off generated signature lines, sets the module text and error adapter, and makes pf_common
 * reachable. It then captures the log callable, and each group of operations registers its
 * functions in turn.
 */
#include "binding/error_adapter.h"
#include "pf_core/core.h"
#include "pf_core/engine/engine.h"
#include "pf_core/resources/site_user.h"

namespace pf::core {
// Holds pf_common's log callable as it was when the module loaded, and is set once during import.
ModuleRef log_at_load;
}

PYBIND11_MODULE(pf_core, m) {
    using namespace pf::core;
    pf::pf_core::ref.capture(m);
    // Each operation's __doc__ is its own text alone, without a generated signature line.
    py::options options;
    // py::options restores the earlier settings when it leaves scope at the end of this body, so
    // only the registrations below are affected.
    options.disable_function_signatures();
    m.doc() =
        "Pinfold core: give an aaPanel website its own Linux user, its own PHP-FPM\n"
        "(a systemd unit with cgroup v2 limits), its own temp folder, and route its PHP there\n"
        "through aaPanel's per-site nginx extension folder. Nothing in aaPanel's own config\n"
        "files is edited, and every step can be rolled back.";
    pf::register_error_adapter(m);
    pf::pf_common::ref.import_as(m, "C", "pf_common");
    // Before the engine's operations are registered: it is the default of their `log`.
    log_at_load.capture(pf::pf_common::log_callable());
    register_names(m);
    register_limits(m);
    register_templates(m);
    register_probes(m);
    register_site_check(m);
    register_usage(m);
    register_ftp(m);
    register_snapshot(m);
    register_restore(m);
    register_lock_down(m);
    register_engine_files(m);
    register_remove_unit(m);
    register_uid_leftovers(m);
    register_site_jobs(m);
    register_site_ids(m);
    register_isolate(m);
    register_unisolate(m);
    register_set_limits(m);
    register_repoint_php(m);
    register_ftp_follow(m);
    register_reconcile(m);
}
