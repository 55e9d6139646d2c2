#pragma once
// Whole files: the one reader and the one writer of this system's files.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace pf {

// The whole content of `path`, raw bytes. Throws SysError.
std::string read_file(const std::string& path);

// The UTF-8 text of `path`, strictly decoded, CR LF and CR read as LF.
std::string read_text_file(const std::string& path);

struct WholeFileWrite {
    std::string tmp_suffix = ".tmp";
    std::optional<mode_t> mode;  // set on the temporary file after closing it
};

// Write `data` to path + tmp_suffix (created 0666 less the umask, or emptied keeping its mode),
// flush it to disk, close it, set the mode when asked and rename it over `path` in one step.
// On failure the error passes on, `path` is untouched and the temporary file may stay.
void write_file_replacing(const std::string& path, std::string_view data, const WholeFileWrite& how);

// Write all of `data` to an open descriptor. Throws SysError naming `path`.
void write_all(int fd, std::string_view data, const std::string& path);

}  // namespace pf
