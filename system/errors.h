#pragma once
// The project's error types. Plain C++ throws only these (an interpreter error raised by a
// callback the binding handed in passes through it untouched); binding/error_adapter alone turns
// each into its one interpreter exception. Nothing in the core catches broadly.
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

// A missing key: KeyError whose argument is the key text.
struct KeyError : std::runtime_error {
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

}  // namespace pf
