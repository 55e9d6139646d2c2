/*
 * Owns a pass's shared state and lends its name dict to keep_account_names_in for as long as the
 * scope lives.
 */
#include "pf_core/engine/pass_scope.h"

#include "system/work_queue.h"
#include "pf_core/resources/accounts.h"
#include "pf_core/resources/ftp_accounts.h"

namespace pf::core {

struct PassScope::Shared {
    FtpAccountsForPass ftp;
    KeptWorkers workers;
    py::dict names;
};

PassScope::PassScope() : shared_(std::make_unique<Shared>()) {
    keep_account_names_in(&shared_->names);
}

PassScope::~PassScope() {
    // This runs before shared_ is freed, so the dict's address is withdrawn while the dict still
    // exists.
    keep_account_names_in(nullptr);
}

}  // namespace pf::core
