#pragma once
// User and group names resolved to ids through pf_common, each name once for a whole reconcile
// pass.
#include "pf_core/core.h"

namespace pf::core {

// While a pass runs, `names` (a dict the pass owns) keeps each answer of `account_lookup`, so
// pf_common is asked once per name; nullptr when the pass ends. An account added or removed
// meanwhile is seen by the next pass.
void keep_account_names_in(py::dict* names);

// Which of pf_common's account lookups: uid_of or gid_of.
enum class IdOf { User, Group };

// pf_common's uid_of or gid_of for `name`, looked up at call time; while a pass runs, each name
// is asked once and its answer kept for the rest of the pass.
py::object account_lookup(IdOf which, py::handle name);

}  // namespace pf::core
