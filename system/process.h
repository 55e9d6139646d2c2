#pragma once
// Child processes: the one place where this system starts programs.
#include <optional>
#include <string>
#include <vector>

namespace pf {

struct CommandOutput {
    int code = 0;
    std::string output;  // stdout and stderr as one stream, raw bytes
};

// Run a command to its end, feeding `input` (when given) and collecting the merged output.
// Past `timeout` seconds the child is killed with SIGKILL, reaped, and CommandTimeout is thrown.
// Touches no interpreter state: callers release the interpreter lock around it.
CommandOutput run_command(const std::vector<std::string>& argv, const std::optional<std::string>& input,
                          std::optional<double> timeout);

}  // namespace pf
