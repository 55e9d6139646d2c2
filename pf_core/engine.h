#pragma once
// What the isolation engine's operations share.
#include <sys/types.h>

#include <initializer_list>
#include <optional>
#include <string>

#include "pf_core/core.h"

namespace pf::core {

// `_rm`: remove one file; a missing file is no error, anything else (a folder included) is.
void rm_file(const std::string& path);

// A generated file (pool, unit, nginx hook) written whole: the caller builds the text first, then
// it goes to a temporary file beside `path` and is renamed over it, so a failure never leaves an
// empty or half-written file in place of a working one. `mode` is set when given; otherwise an
// existing file keeps its mode and a new one gets 0666 less the umask.
void write_generated(const std::string& path, const std::string& text,
                     std::optional<mode_t> mode = std::nullopt);

// rec.get(key): a missing key reads as None.
py::object record_get(py::handle rec, const char* key);
// A command's argument list for `run`.
py::list command(std::initializer_list<py::object> words);

void register_engine_files(py::module_& m);

}  // namespace pf::core
