#pragma once
// Whole files: the one reader and the one writer of this system's files.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "system/unique_fd.h"

namespace pf {

// The whole content of `path`, raw bytes, into `data`: 0 or -errno.
[[nodiscard]] int read_file(const std::string& path, std::string& data);
// The same for a caller that cannot go on without it: throws SysError.
std::string read_file(const std::string& path);

// The modes this system's new files and folders get, whatever the process's umask: what 0666 and
// 0777 give under the usual umask 022. A umask of 000 must never make a unit file, an nginx hook
// or a folder of ours writable by the site user or the web server.
constexpr mode_t kFileMode = 0644;
constexpr mode_t kFolderMode = 0755;

struct FileOwner {
    uid_t uid;
    gid_t gid;
};

struct WholeFileWrite {
    std::string tmp_suffix = ".tmp";
    std::optional<mode_t> mode;  // set on the temporary file after closing it
    // Given to the temporary file before its mode is set (a chown clears the set-id bits); without
    // it the file is the process's.
    std::optional<FileOwner> owner;
    // Without `mode`: give the temporary file the mode `path` has now, when it exists, less any
    // write bit for group and others.
    bool keep_mode = false;
    // Where `path` exists, the temporary file gets its owner, group and mode (set-id bits
    // included) exactly, in place of `owner` and `mode`, which then apply to a new file only.
    bool keep_owner_and_mode = false;
    // Remove the temporary file again when the write fails.
    bool remove_tmp_on_failure = false;
};

// Write `data` to path + tmp_suffix (created 0600), give it `owner`, flush it to disk, close it,
// set its mode (the one asked for, else the kept one, else kFileMode) and rename it over `path` in
// one step. `path` is replaced as it is: where it is a symbolic link, the link is (link_target
// gives the file it leads to).
// On failure the error passes on, `path` is untouched and the temporary file may stay (unless
// `remove_tmp_on_failure`).
void write_file_replacing(const std::string& path, std::string_view data, const WholeFileWrite& how);

// Where a chain of symbolic links at `path` ends, whether or not anything is there: `path`
// itself when it is no link. A relative link is taken from the folder holding it; links among the
// folders on the way stay in the text, for the kernel to follow. 0 or -errno (-ELOOP past 40 links).
[[nodiscard]] int link_target(const std::string& path, std::string& target);

// Whether something exists at `path`, following symbolic links: a dangling link, or a path that
// cannot be examined (a NUL byte in it included), counts as missing.
bool path_exists(const std::string& path);
// Whether `path` is a folder, following symbolic links.
bool is_folder(const std::string& path);

// A folder's identity, following symbolic links: the same folder under any spelling or name.
struct FolderId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FolderId& other) const { return dev == other.dev && ino == other.ino; }
};
// nullopt when `path` is no folder (or cannot be examined).
std::optional<FolderId> folder_id(const std::string& path);

// Like os.makedirs(path, mode, exist_ok=True), with modes set whatever the umask: each folder it
// makes gets exactly `mode` (parents kFolderMode); an existing folder is fine and keeps its mode,
// anything else in the way is a SysError.
void make_dirs(const std::string& path, mode_t mode);

// open(path, flags | O_CREAT | O_CLOEXEC) whose file then has exactly `mode`, whatever the umask
// or an older file had. Throws SysError.
UniqueFd open_with_mode(const std::string& path, int flags, mode_t mode);

// Write all of `data` to an open descriptor. Throws SysError naming `path`.
void write_all(int fd, std::string_view data, const std::string& path);

}  // namespace pf
