#pragma once
// User and group names resolved to ids through pf_common, each name once for a whole reconcile
// pass.
#include "pf_core/core.h"

namespace pf::core {

// While one lives, `account_lookup` asks pf_common once per name and answers every later call
// for that name from the answer it kept. An account added or removed meanwhile is seen by the
// next pass.
class AccountNamesForPass {
public:
    AccountNamesForPass();
    ~AccountNamesForPass();
    AccountNamesForPass(const AccountNamesForPass&) = delete;
    AccountNamesForPass& operator=(const AccountNamesForPass&) = delete;

private:
    py::dict names_;
};

// Which of pf_common's account lookups: uid_of or gid_of.
enum class IdOf { User, Group };

// pf_common's uid_of or gid_of for `name`, looked up at call time; while a pass runs, each name
// is asked once and its answer kept for the rest of the pass.
py::object account_lookup(IdOf which, py::handle name);

}  // namespace pf::core
