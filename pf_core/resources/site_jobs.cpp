// A site user's use of cron and at. Both run a job in their own control group, outside the site
// unit: beyond its limits and out of reach of its stop. So while a website is isolated its user
// may not queue one (a line in each deny file), and its jobs go before the user does: cron finds a
// crontab by the user's name, which comes back with the next site user of the website.
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "system/errors.h"
#include "system/file_io.h"
#include "binding/interp.h"
#include "pf_core/resources/site_user.h"

namespace pf::core {
namespace {

struct DenyFile {
    const char* path;
    // Whether a missing file is made: without cron.allow and cron.deny every user may use crontab,
    // while without at.allow and at.deny only root may use at, and an at.deny of one line would
    // let every other user use it.
    bool made_when_missing;
    // Whether a file left with no line goes: cron reads an empty and a missing cron.deny alike,
    // while an empty at.deny lets every user use at and a missing one only root.
    bool removed_when_empty;
};

// Where cron.allow or at.allow exists its deny file is not read at all: only the users it lists
// may queue, and it lists no site user.
const DenyFile kDenyFiles[] = {{"/etc/cron.deny", true, true}, {"/etc/at.deny", false, false}};

// The file the administrator keeps the list in: where the deny file is a link of root's (to a
// list managed elsewhere), the file it leads to, which is read, written and removed in its place,
// the links left as they are. A link that leads nowhere stands for a missing file.
std::string list_path(const DenyFile& file) {
    std::string target;
    or_throw(link_target(file.path, target), "readlink", file.path);
    return target;
}

// The file's text; nullopt when it is missing. The list may lie in a folder another user writes
// to: a link put in its place is refused rather than followed, so root never copies what it
// leads to into the list.
std::optional<std::string> read_deny_file(const std::string& path) {
    std::string text;
    const int r = read_regular_file(path, text);
    if (r == -ENOENT) return std::nullopt;
    or_throw(r, "read", path);
    return text;
}

// Written whole. An existing file keeps its owner, group and mode (Debian's at.deny is
// root:daemon 0640, read by the set-user-ID daemon at); a new one is readable by the set-group-ID
// crontab.
void write_deny_file(const std::string& path, const std::string& text) {
    WholeFileWrite how;
    how.mode = 0644;
    how.keep_owner_and_mode = true;
    how.remove_tmp_on_failure = true;
    write_file_replacing(path, text, how);
}

// Whether a line `login` without a line end counts: for crontab and at it denies nothing, but the
// deny step's own line may have lost its line end to the administrator's editor since.
enum class LastLine { MustEnd, MayLackItsEnd };

// Where the last line of `text` that is `login` starts; npos when there is none.
size_t last_line(const std::string& text, const std::string& login, LastLine unterminated) {
    const auto starts_line = [&text](size_t at) { return at == 0 || text[at - 1] == '\n'; };
    if (unterminated == LastLine::MayLackItsEnd && text.size() >= login.size()) {
        const size_t at = text.size() - login.size();
        if (text.compare(at, std::string::npos, login) == 0 && starts_line(at)) return at;
    }
    const std::string line = login + "\n";
    for (size_t at = text.rfind(line); at != std::string::npos; at = text.rfind(line, at - 1))
        if (starts_line(at)) return at;  // true at 0: at - 1 never wraps
    return std::string::npos;
}

void deny(const DenyFile& file, const std::string& login) {
    const std::string path = list_path(file);
    std::optional<std::string> text = read_deny_file(path);
    if (!text && !file.made_when_missing) return;
    if (!text) text.emplace();
    if (last_line(*text, login, LastLine::MustEnd) != std::string::npos) return;  // a retry: not twice
    // A last line without a line end gets one and keeps it: cron then reads every login listed.
    if (!text->empty() && text->back() != '\n') *text += '\n';
    write_deny_file(path, *text + login + "\n");
}

// Only the line the deny step wrote goes, the last one of the login, with or without its line end:
// every other line, the line ends it gave included, stays as the administrator may since have
// built on it.
void allow(const DenyFile& file, const std::string& login) {
    const std::string path = list_path(file);
    std::optional<std::string> text = read_deny_file(path);
    if (!text) return;
    const size_t at = last_line(*text, login, LastLine::MayLackItsEnd);
    if (at == std::string::npos) return;
    text->erase(at, login.size() + 1);  // with its line end, where it has one
    if (!text->empty() || !file.removed_when_empty)
        write_deny_file(path, *text);
    else if (unlink(path.c_str()) != 0 && errno != ENOENT)
        throw_errno("unlink", path);
}

// `_deny_jobs`(`user`): the login as a line of cron.deny and at.deny.
void deny_jobs(const std::string& user) {
    py::gil_scoped_release unlocked;
    for (const DenyFile& file : kDenyFiles) deny(file, user);
}

// `_allow_jobs`(`user`): the login's line out of both files, every other line as it is.
void allow_jobs(const std::string& user) {
    py::gil_scoped_release unlocked;
    for (const DenyFile& file : kDenyFiles) allow(file, user);
}

bool on_path(const char* program) {
    return !stdlib::shutil.attr("which")(program).is_none();
}

// `_remove_jobs`(`user`): its crontab and at jobs, where cron and at are installed. atq, run as
// root, lists every user's jobs: the job number first, the user last. Debian's crontab refuses
// even root for a user in cron.deny; such a user can have no crontab, since isolating removes it
// before the line goes in.
void remove_jobs(py::object user) {
    if (on_path("crontab")) {
        // crontab reads cron.deny itself, following every link and waiting on a FIFO for as long
        // as nobody writes to it: a list that the deny step would refuse is refused here first.
        read_deny_file(list_path(kDenyFiles[0]));
        pf_common::run({"crontab", "-u", user, "-r"}, Check::No);
    }
    if (!on_path("atq") || !on_path("atrm")) return;
    const std::string name = py_str(user);
    pf_common::Argv atrm{"atrm"};
    bool any = false;
    for (const std::string& line : splitlines(pf_common::run({"atq"}, Check::No).output(), false)) {
        const size_t first_end = line.find_first_of(" \t"), last_start = line.find_last_of(" \t");
        if (first_end == std::string::npos || line.compare(last_start + 1, std::string::npos, name) != 0) continue;
        atrm << line.substr(0, first_end);
        any = true;
    }
    if (any) pf_common::run(atrm, Check::No);
}

}  // namespace

void register_site_jobs(py::module_& m) {
    m.def("_deny_jobs", &deny_jobs, "Add the user's line to /etc/cron.deny and /etc/at.deny.", py::arg("user"));
    m.def("_allow_jobs", &allow_jobs, "Take the user's line out of /etc/cron.deny and /etc/at.deny.",
          py::arg("user"));
    m.def("_remove_jobs", &remove_jobs, "Remove the user's crontab and at jobs.", py::arg("user"));
}

}  // namespace pf::core
