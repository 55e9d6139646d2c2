// The minute task: the reconcile pass over every isolated website, under the change lock.
#include "binding/interp.h"
#include "binding/py_block.h"
#include "pf_tick/tick.h"

namespace pf::tick {
namespace {

// Shorter than the panel's wait: a busy minute is simply skipped.
constexpr int kLockTimeout = 30;

// With no isolated website a run costs one read of the state file: no folder, no lock file, no
// write, no command. A run-time error (a busy lock among them) skips the minute silently; any
// other exception ends the run.
void main_task() {
    py::object sites = pf_common::sites_of(pf_common::load_state());
    if (sites.is_none() || !py_truth(sites)) return;
    try {
        with_block(pf_common::lock(kLockTimeout), [] {
            py::object st = pf_common::load_state();
            pf_core::reconcile(st);
            // Saved whatever the pass reports: it may have changed the document in place.
            pf_common::save_state(st);
        });
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
    }
}

}  // namespace

void register_main(py::module_& m) {
    m.def("main", &main_task, "One run of the minute task.");
}

}  // namespace pf::tick
