#pragma once
#include <pybind11/pybind11.h>

#include "binding/module_ref.h"

namespace pf::tick {

namespace py = pybind11;

// pf_common (`C`) and pf_core (`K`), bound when this module was loaded; looked up at call time.
extern ModuleRef C;
extern ModuleRef K;

void register_main(py::module_& m);

}  // namespace pf::tick
