#pragma once
// What the turns of one reconcile pass share, so that a website's turn costs little more than
// the walk of its folder: the FTP account file read once, user and group names resolved once,
// and the walks' worker threads kept from one website to the next.
#include <memory>

#include "pf_core/core.h"

namespace pf::core {

class PassScope {
public:
    PassScope();
    ~PassScope();
    PassScope(const PassScope&) = delete;
    PassScope& operator=(const PassScope&) = delete;

private:
    struct Shared;
    std::unique_ptr<Shared> shared_;
};

// Which of pf_common's account lookups: uid_of or gid_of.
enum class IdOf { User, Group };

// pf_common's uid_of or gid_of for `name`, looked up at call time; while a pass runs, each name
// is asked once and its answer kept for the rest of the pass.
py::object account_lookup(IdOf which, py::handle name);

}  // namespace pf::core
