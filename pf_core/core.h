#pragma once
#include <pybind11/pybind11.h>

#include <string>

#include "binding/module_ref.h"

namespace pf::core {

namespace py = pybind11;

// pf_common, bound as `C` when this module was loaded; looked up at call time.
extern ModuleRef C;
// pf_core itself, for its own constants and functions at call time.
extern ModuleRef self;
// pf_common's `log` as it was when this module was loaded: the engine operations' default.
extern ModuleRef log_at_load;

void register_names(py::module_& m);
void register_limits(py::module_& m);
void register_templates(py::module_& m);
void register_probes(py::module_& m);
void register_site_check(py::module_& m);
void register_usage(py::module_& m);
void register_ftp(py::module_& m);
void register_snapshot(py::module_& m);
void register_restore(py::module_& m);
void register_lock_down(py::module_& m);
void register_repoint_php(py::module_& m);
void register_ftp_follow(py::module_& m);
void register_reconcile(py::module_& m);

// A site id as the interpreter's int() reads it, in decimal ("7", "007" and 7.9 all give "7").
std::string site_id_text(py::handle site_id);

}  // namespace pf::core
