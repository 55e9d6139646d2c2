#pragma once
// Child processes: the one place where this system starts programs.
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace pf {

// What a child gets on descriptors 0-2 besides the caller's own ones.
enum class StdinFrom { DevNull, Inherit, Pipe };
enum class StdoutTo { Pipe, PipeWithStderr };

struct Child {
    pid_t pid = -1;
    UniqueFd in;   // write end of the child's standard input, when piped
    UniqueFd out;  // read end of the child's standard output (and error, when merged)
};

// Start argv[0] (looked up in PATH) with fresh signal dispositions and no descriptor of ours
// beyond 0-2. A program that cannot be started throws SysError naming argv[0], as the
// interpreter's subprocess does, and nothing is left running.
Child spawn_child(const std::vector<std::string>& argv, StdinFrom in, StdoutTo out);

// Wait for the child and return its exit status, or minus the signal that ended it.
int wait_child(pid_t pid);

struct CommandOutput {
    int code = 0;
    std::string output;  // stdout and stderr as one stream, raw bytes
};

// Run a command to its end, feeding `input` (when given) and collecting the merged output.
// `shell_text` is the text a shell command was given as (for the time-out error).
// Past `timeout` seconds the child is killed with SIGKILL, reaped, and CommandTimeout is thrown.
// Touches no interpreter state: callers release the interpreter lock around it.
CommandOutput run_command(const std::vector<std::string>& argv, const std::optional<std::string>& input,
                          std::optional<double> timeout,
                          const std::optional<std::string>& shell_text = std::nullopt);

}  // namespace pf
