#include "pf_core/engine/pass_scope.h"

#include "system/work_queue.h"
#include "pf_core/resources/ftp_accounts.h"

namespace pf::core {
namespace {

// The names of the pass that runs, if any (only touched with the interpreter lock held).
py::dict* pass_names = nullptr;

}  // namespace

struct PassScope::Shared {
    FtpAccountsForPass ftp;
    KeptWorkers workers;
    py::dict names;
};

PassScope::PassScope() : shared_(std::make_unique<Shared>()) {
    pass_names = &shared_->names;
}

PassScope::~PassScope() {
    pass_names = nullptr;
}

py::object account_lookup(const char* fn, py::handle name) {
    if (!pass_names || !PyUnicode_CheckExact(name.ptr())) return C.attr(fn)(name);
    py::tuple key = py::make_tuple(fn, name);
    if (pass_names->contains(key)) return (*pass_names)[key];
    py::object id = C.attr(fn)(name);
    (*pass_names)[key] = id;
    return id;
}

}  // namespace pf::core
