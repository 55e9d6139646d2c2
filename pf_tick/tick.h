/*
 * Declares register_main, which adds the minute task to the module as main.
 */
#pragma once
#include <pybind11/pybind11.h>

#include "pf_common/door.h"
#include "pf_core/door.h"

namespace pf::tick {

namespace py = pybind11;

void register_main(py::module_& m);

}  // namespace pf::tick
