#pragma once
// Ending every process of one uid, wherever it runs: a site user's process that cron, at or a
// detached child started outside its unit is reached by no stop of the unit.
#include <sys/types.h>

namespace pf {

// End every process that holds `uid` as its real, effective or saved id (a zombie runs nothing
// and is left to its parent), signalled from here, never from a process of the uid: nothing the
// tenant runs can stop or kill what ends it. Each pass over /proc sends SIGKILL to every one it
// finds: with SIGKILL pending a process can neither fork nor be woken into its own code again,
// so the set only shrinks but for what those not yet found fork. Passes repeat, a short pause
// between them, until a whole pass finds none, within `seconds`. Nothing is ever left stopped:
// a root process that takes the uid for a moment (a file server acting for a user) is killed
// when a pass sees it holding the uid and runs on otherwise. Each process is opened as a pidfd
// before its status is read and is signalled through it, so a pid reused meanwhile is never
// signalled.
// 0 when a pass found none; when `seconds` ran out, how many the last pass found (each with
// SIGKILL pending: one in an uninterruptible wait ends once it can); -EINVAL for uid 0; another
// -errno when /proc could not be listed or a process could not be opened or signalled.
[[nodiscard]] int end_processes_of(uid_t uid, double seconds);

}  // namespace pf
