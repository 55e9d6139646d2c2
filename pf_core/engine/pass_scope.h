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

}  // namespace pf::core
