#pragma once
// Ending every process of one uid, wherever it runs: a site user's process that cron, at or a
// detached child started outside its unit is reached by no stop of the unit.
#include <sys/types.h>

namespace pf {

// End every process that holds `uid` as its real, effective or saved id (a zombie runs nothing
// and is left to its parent), signalled from here, never from a process of the uid: nothing the
// tenant runs can stop or kill what ends it. First SIGSTOP, pass after pass, until a pass finds
// none of them running (a stopped process neither forks nor signals); then SIGKILL, pass after
// pass, until /proc lists none. Each process is opened as a pidfd before its status is read and
// is signalled through it, so a pid reused meanwhile is never signalled. All within `seconds`,
// with one SIGKILL pass after the last SIGSTOP pass whatever the time: a process that has not
// ended by then (one in an uninterruptible wait) ends once it can, or stays stopped.
// 0 when none is left; -EBUSY when some are still there at the bound; -EINVAL for uid 0;
// another -errno when /proc could not be listed or a process could not be opened or signalled.
[[nodiscard]] int end_processes_of(uid_t uid, double seconds);

}  // namespace pf
