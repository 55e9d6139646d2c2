/*
 * Declarations shared by the pf_core extension's source files: the pybind11 alias, the ModuleRef
 * for pf_common's log, one registration function per group of engine operations, each taking the
 * module by reference, and short local names for types from pf_common and pf_core.
 */
#pragma once
#include <pybind11/pybind11.h>

#include <string>

#include "binding/module_ref.h"
#include "pf_common/door.h"
#include "pf_core/door.h"
#include "pf_core/site_record.h"

namespace pf::core {

namespace py = pybind11;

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

using pf_common::Argv;
using pf_common::Check;
using pf_core::site_id_text;
using pf_core::SiteId;
using pf_core::SiteRecord;

}  // namespace pf::core
