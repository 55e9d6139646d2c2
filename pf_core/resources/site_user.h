#pragma once
// What a site user has besides the website's files: its id, its cron and at jobs, and what it
// leaves behind where it outlives the user.
#include "pf_core/core.h"

namespace pf::core {

void register_site_ids(py::module_& m);
void register_site_jobs(py::module_& m);
void register_uid_leftovers(py::module_& m);

}  // namespace pf::core
