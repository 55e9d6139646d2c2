#pragma once
// Child processes: the one place where this system starts programs.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace pf {

struct CommandOutput {
    int code = 0;
    std::string output;  // stdout and stderr as one stream, raw bytes
};

// Run `child(arg)` in a child that shares our memory, as vfork does (no page tables are copied, so
// its cost does not grow with the caller's memory), on a stack of its own with every signal
// blocked; we resume once it has called exec or _exit. `child` makes only async-signal-safe
// calls, and none that glibc applies to every thread of ours (setuid and the like: use the raw
// system call). The child's pid, to be waited for, or -errno.
pid_t clone_vfork(int (*child)(void*), void* arg);

// Run a command to its end, feeding `input` (when given) and collecting the merged output.
// Past `timeout` seconds the child is killed with SIGKILL, reaped, and CommandTimeout is thrown.
// Touches no interpreter state: callers release the interpreter lock around it.
CommandOutput run_command(const std::vector<std::string>& argv, const std::optional<std::string>& input,
                          std::optional<double> timeout);

}  // namespace pf
