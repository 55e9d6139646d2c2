/*
 * Builds the pf_tick module: the error adapter first, then pf_common and pf_core imported as "C"
 * and "K", then main.
 */
#include "binding/error_adapter.h"
#include "pf_tick/tick.h"

PYBIND11_MODULE(pf_tick, m) {
    using namespace pf::tick;
    py::options options;
    options.disable_function_signatures();
    m.doc() = "Run every minute by pinfold-tick.timer: keep isolated sites right when aaPanel changes things.";
    pf::register_error_adapter(m);
    pf::pf_common::ref.import_as(m, "C", "pf_common");
    pf::pf_core::ref.import_as(m, "K", "pf_core");
    register_main(m);
}
