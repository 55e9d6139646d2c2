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
    // Without `mode`: give the temporary file the mode `path` has now, when it exists.
    bool keep_mode = false;
    // Remove the temporary file again when the write fails.
    bool remove_tmp_on_failure = false;
};

// Write `data` to path + tmp_suffix (created 0666 less the umask, or emptied keeping its mode),
// flush it to disk, close it, set the mode when asked and rename it over `path` in one step.
// On failure the error passes on, `path` is untouched and the temporary file may stay (unless
// `remove_tmp_on_failure`).
void write_file_replacing(const std::string& path, std::string_view data, const WholeFileWrite& how);

// Whether something exists at `path`, following symbolic links: a dangling link, or a path that
// cannot be examined (a NUL byte in it included), counts as missing.
bool path_exists(const std::string& path);
// Whether `path` is a folder, following symbolic links.
bool is_folder(const std::string& path);

// Like os.makedirs(path, mode, exist_ok=True): parents get 0777, the folder itself `mode` (both
// less the umask); an existing folder is fine, anything else in the way is a SysError.
void make_dirs(const std::string& path, mode_t mode);

// Write all of `data` to an open descriptor. Throws SysError naming `path`.
void write_all(int fd, std::string_view data, const std::string& path);

}  // namespace pf
