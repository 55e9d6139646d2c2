#pragma once
#include <pybind11/pybind11.h>

#include "binding/module_ref.h"

namespace pf::common {

namespace py = pybind11;

// pf_common itself: functions read its constants and siblings from here at call time.
extern ModuleRef self;

void register_paths(py::module_& m);
void register_runner(py::module_& m);
void register_accounts(py::module_& m);
void register_action_log(py::module_& m);
void register_json_writer(py::module_& m);
void register_json_reader(py::module_& m);
void register_state(py::module_& m);
void register_change_lock(py::module_& m);
void register_panel_sites(py::module_& m);
void register_nginx_conf(py::module_& m);
void register_ext_include(py::module_& m);

// ensure_dirs as the module holds it now (it may have been replaced).
void call_ensure_dirs();

}  // namespace pf::common
