#pragma once
// Ending every process of one uid, wherever it runs: a site user's process that cron, at or a
// detached child started outside its unit is reached by no stop of the unit.
#include <sys/types.h>

namespace pf {

// Send SIGKILL to every process of `uid`, round after round, until /proc lists none that holds
// it as its real, effective or saved id (a zombie runs nothing and is left to its parent) or
// `seconds` have passed. Each round is one child that takes `uid` as all three ids, drops every
// capability and calls kill(-1, SIGKILL): the kernel signals every process the uid may signal in
// one pass, a child forked meanwhile included, and nothing of another uid.
// 0 when none is left; -EBUSY when some still run (a root program holding the uid only as its
// effective id is beyond such a signal); -EINVAL for uid 0; another -errno when no child could
// be started or /proc could not be listed.
[[nodiscard]] int end_processes_of(uid_t uid, double seconds);

}  // namespace pf
