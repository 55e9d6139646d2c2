#pragma once
// What the isolation engine's operations share.
#include <sys/types.h>

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "binding/py_block.h"
#include "pf_core/core.h"
#include "pf_core/site_record.h"

namespace pf::core {


// `_rm`: remove one file; a missing file is no error, anything else (a folder included) is.
void rm_file(const std::string& path);

// A generated file (pool, unit, nginx hook) written whole: the caller builds the text first, then
// it goes to a temporary file beside `path` and is renamed over it, so a failure never leaves an
// empty or half-written file in place of a working one. `mode` is set when given; otherwise an
// existing file keeps its mode (less write for group and others) and a new one gets kFileMode.
void write_generated(const std::string& path, const std::string& text,
                     std::optional<mode_t> mode = std::nullopt);


// One of this system's own folders (a site temp folder, a limits drop-in folder) removed with
// everything in it, without following any link inside; every error is ignored.
void remove_folder(const std::string& path);

// `remove_unit`: stop, disable and remove the site unit with its unit file, limits drop-in
// folder and pool file.
void remove_unit(py::handle site_id);

// Give an FTP account other ids through `ftp_set`. A missing id never becomes root's or the
// "unchanged" -1: the move fails instead.
void ftp_move(py::handle login, py::handle uid, py::handle gid);

// The ids an isolated website's FTP accounts move between: the site user's uid, and the web
// server's uid and group; None where there is no such user or group.
struct FtpMoveIds {
    py::object site_uid, web_uid, web_gid;
};

// Move an FTP account of the site folder onto the site user's uid and the web server's group,
// and answer the account as it goes back at un-isolation: with its own ids, or with the web
// server's when it is on a site user's uid (nobody may keep files on one once its user is gone;
// before an interrupted isolation or a home moved in aaPanel put it there, the account ran as the
// web server, as aaPanel makes it). `before_move` gets that answer first: Pure-FTPd's tool may
// rewrite the account and still fail. A missing id, to move to or to go back to, fails the move
// before anything is done.
pf_core::FtpAccount move_to_site_user(const pf_core::FtpAccount& account, const FtpMoveIds& ids,
                                      const std::function<void(const pf_core::FtpAccount&)>& before_move = {});

// One line to the log callable the operation's caller gave (pf_common's `log` unless it gave
// another): every line an engine operation writes goes through here.
inline void write_log(py::handle log, const std::string& line) { log(py::str(line)); }

void register_engine_files(py::module_& m);
void register_remove_unit(py::module_& m);
void register_isolate(py::module_& m);
void register_unisolate(py::module_& m);
void register_set_limits(py::module_& m);

}  // namespace pf::core
