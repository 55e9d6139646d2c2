#include "base/error_adapter.h"
#include "pf_tick/tick.h"

namespace pf::tick {
ModuleRef C;
ModuleRef K;
}

PYBIND11_MODULE(pf_tick, m) {
    using namespace pf::tick;
    py::options options;
    options.disable_function_signatures();
    m.doc() = "Run every minute by pinfold-tick.timer: keep isolated sites right when aaPanel changes things.";
    pf::register_error_adapter(m);
    py::module_ common = py::module_::import("pf_common");
    C.capture(common);
    m.attr("C") = common;
    py::module_ core = py::module_::import("pf_core");
    K.capture(core);
    m.attr("K") = core;
    register_main(m);
}
