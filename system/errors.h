#pragma once
// How system/ fails, one rule for all of it:
// - A failure the caller decides about (an entry gone meanwhile, a file that may be missing) is
//   returned: an int, 0 (or a count, a borrowed descriptor) on success, -errno on failure. A
//   function that opens something hands the descriptor over through a UniqueFd& (left alone on
//   failure). A yes/no question about the system (path_exists) is a bool, not a failure.
// - A failure the caller cannot go on from is thrown, as one of the types below, the failed call
//   named at once (SysError(errno, "fchownat", path)). A caller that cannot go on from a returned
//   -errno throws it with or_throw. Where callers of both kinds exist, the returning function is
//   the one, and the throwing form a thin wrapper over it.
// Plain C++ throws only these types (an interpreter error raised by a callback the binding handed
// in passes through it untouched); binding/error_adapter alone turns each into its one
// interpreter exception. Nothing in the core catches broadly.
#include <cerrno>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

namespace pf {

// An OS call failed: becomes the OSError subclass for `err`, with strerror and the file name.
struct SysError : std::runtime_error {
    int err;
    std::string path;  // empty: no file name
    SysError(int e, const std::string& op, std::string p = {})
        : std::runtime_error(op), err(e), path(std::move(p)) {}
};

// A refusal or bad input: ValueError carrying the sentence as it stands.
struct ValueError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A failed step: RuntimeError carrying the system's exact sentence.
struct RuntimeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A file whose content is not in its format (a damaged or cut-short compressed stream): an
// OSError without errno, carrying the sentence.
struct FormatError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct TypeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A number beyond what its field holds (an owner past 2**32 - 2): OverflowError carrying the
// sentence the interpreter's own call would give.
struct OverflowError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A command outlived its time-out (the child is already killed and reaped). The runner, which
// holds the command and the time-out as its caller gave them, raises subprocess.TimeoutExpired.
struct CommandTimeout : std::runtime_error {
    CommandTimeout() : std::runtime_error("command timed out") {}
};

// Throw SysError from the current errno.
[[noreturn]] inline void throw_errno(const std::string& op, const std::string& path = {}) {
    throw SysError(errno, op, path);
}

// A returned -errno that the caller cannot go on from, thrown as SysError naming the call; any
// other result passes through.
inline int or_throw(int r, const char* op, const std::string& path = {}) {
    if (r < 0) throw SysError(-r, op, path);
    return r;
}

}  // namespace pf
