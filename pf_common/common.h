/*
 * Declares one registration function per pf_common source, each adding its functions or classes to
 * the module it is handed.
 */
#pragma once
#include <pybind11/pybind11.h>

#include "pf_common/door.h"

namespace pf::common {

namespace py = pybind11;

void register_paths(py::module_& m);
void register_runner(py::module_& m);
void register_accounts(py::module_& m);
void register_action_log(py::module_& m);
void register_json_writer(py::module_& m);
void register_json_reader(py::module_& m);
void register_state(py::module_& m);
// Adds the _ChangeLock guard class and lock(), whose time-out defaults to 120 seconds.
void register_change_lock(py::module_& m);
void register_panel_sites(py::module_& m);
void register_nginx_conf(py::module_& m);
void register_ext_include(py::module_& m);

}  // namespace pf::common
