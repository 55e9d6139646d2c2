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
// The same for a file root reads where another user may put something in its place: only a
// regular file at `path` itself is read, never what a link there leads to (-ELOOP); a folder is
// -EISDIR, a FIFO or any other kind -EINVAL, and neither is waited on.
[[nodiscard]] int read_regular_file(const std::string& path, std::string& data);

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
    // The temporary file's name is path + tmp_suffix, or, where something that cannot be
    // removed stands there, that name and random characters.
    std::string tmp_suffix = ".tmp";
    std::optional<mode_t> mode;
    // Given to the temporary file before its mode is set (a chown clears the set-id bits); without
    // it the file is the process's.
    std::optional<FileOwner> owner;
    // Without `mode`: give the temporary file the mode `path` has now, when it is a regular file,
    // less any write bit for group and others.
    bool keep_mode = false;
    // Where `path` is a regular file, the temporary file gets its owner, group and mode (set-id
    // bits included) exactly, in place of `owner` and `mode`, which then apply to a new file only.
    // Where it is a link of root's to a regular file, the temporary file gets that file's mode.
    bool keep_owner_and_mode = false;
    // Remove the temporary file again when the write fails.
    bool remove_tmp_on_failure = false;
};

// Write `data` to a new temporary file beside `path` (created 0600), give it `owner` and its mode
// (the one asked for, else the kept one, else kFileMode), flush it to disk and rename it over
// `path` in one step. The folder holding `path` is opened once, links on the way to it followed;
// everything after happens beneath it and follows no link, so whatever another user who may write
// to that folder puts there, root writes into no file but its own new one, and nothing but the
// name `path` changes. `path` is replaced as it is: where it is a symbolic link, the link is
// (link_target gives the file it leads to), and only a link of root's tells a kept mode.
// On failure the error passes on, `path` is untouched and the temporary file may stay (unless
// `remove_tmp_on_failure`); the next write replaces one left at path + tmp_suffix.
void write_file_replacing(const std::string& path, std::string_view data, const WholeFileWrite& how);

// Random characters for a name nobody can have put in place beforehand: 2 * `nbytes` hex digits.
std::string random_hex(size_t nbytes);

// Where a chain of root's symbolic links at `path` ends, whether or not anything is there: `path`
// itself when it is no link. Another user's link ends the chain: it is where the chain ends. A
// relative link is taken from the folder holding it; links among the folders on the way stay in
// the text, for the kernel to follow. 0 or -errno (-ELOOP past 40 links).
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
