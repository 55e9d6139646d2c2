// FTP account moves: which Pure-FTPd virtual accounts live inside a site folder, and giving one
// of them other ids through Pure-FTPd's own user tool.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/errors.h"
#include "system/file_io.h"
#include "binding/fallback.h"
#include "binding/interp.h"
#include "system/path_text.h"
#include "system/resolve.h"
#include "system/utf8.h"
#include "binding/text_arg.h"
#include "system/unique_fd.h"
#include "pf_core/core.h"
#include "pf_core/resources/ftp_accounts.h"

namespace pf::core {
namespace {

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t at; (at = s.find(sep, start)) != std::string::npos; start = at + 1) out.push_back(s.substr(start, at - start));
    out.push_back(s.substr(start));
    return out;
}

std::string replace_all(const std::string& s, const std::string& from, const std::string& to) {
    std::string out;
    size_t start = 0;
    for (size_t at; (at = s.find(from, start)) != std::string::npos; start = at + from.size()) {
        out.append(s, start, at - start);
        out += to;
    }
    out.append(s, start, std::string::npos);
    return out;
}

// A uid or gid field as int() reads it. The error names the line, never the field: a damaged
// account file could hold a password hash there.
py::int_ id_field(const std::string& field, size_t line_no) {
    try {
        return py_int(py::str(field));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    throw ValueError("Line " + std::to_string(line_no) + " of the FTP account file has a uid or gid that is not a whole number.");
}

// One account line, as far as the matching needs it.
struct Account {
    std::string login, uid, gid;
    std::string home;  // folded as written, with a "/" at its end; empty when it holds ".."
    size_t line_no;
};

// The account file as one reading gives it: its accounts in file order, and their homes sorted,
// so the accounts of a folder are one range of them.
struct AccountFile {
    std::vector<Account> accounts;
    std::vector<std::pair<std::string_view, size_t>> by_home;
};

// The current folder, as the interpreter's os.getcwd() gives it.
std::string current_folder() {
    return stdlib::os.attr("getcwd")().cast<std::string>();
}

// os.path.abspath, the current folder asked of the interpreter only for a relative path.
std::string abs_path(const std::string& path) {
    return folded(path, !path.empty() && path[0] == '/' ? std::string() : current_folder());
}

// An account's home as it is written, "/./" (the root mark of a chrooted account) read as "/".
// A ".." step is refused: where it leads depends on links the text does not show.
std::string home_key(const std::string& field) {
    const std::string home = replace_all(field, "/./", "/");
    if (has_parent_step(home)) return {};
    return with_one_slash(abs_path(home));
}

AccountFile read_accounts() {
    AccountFile file;
    const std::string path = pf_common::ftp_passwd();
    const std::optional<std::string> text =
        or_value([&] { return std::optional<std::string>(read_text_file(path)); }, std::optional<std::string>());
    if (!text) return file;
    const auto lines = splitlines(*text, false);
    for (size_t i = 0; i < lines.size(); ++i) {
        auto fields = split(lines[i], ':');
        if (fields.size() < 6) continue;
        file.accounts.push_back({std::move(fields[0]), std::move(fields[2]), std::move(fields[3]),
                                 home_key(fields[5]), i + 1});
    }
    for (size_t i = 0; i < file.accounts.size(); ++i)
        if (!file.accounts[i].home.empty()) file.by_home.emplace_back(file.accounts[i].home, i);
    std::sort(file.by_home.begin(), file.by_home.end());
    return file;
}

// The reading of the pass that runs, if any (only touched with the interpreter lock held).
std::optional<AccountFile>* pass_accounts = nullptr;

// Keeps the pass's reading in step with a move that succeeded.
void moved_in_pass(const std::string& login, const std::string& uid, const std::string& gid) {
    if (!pass_accounts || !*pass_accounts) return;
    for (Account& a : (*pass_accounts)->accounts)
        if (a.login == login) a.uid = uid, a.gid = gid;
}

// True when `rel`, below the open folder `dir`, runs through a symbolic link: the owner of the
// site folder could point it anywhere, another website's folder included. A part not there
// (yet), or a file, ends the way with no link on it.
bool through_link(int dir, const std::string& rel) {
    UniqueFd end;
    return resolve_beneath_at(dir, rel, kResolvePathOnly | kResolveTellLinks, end) == -ELOOP;
}

py::list ftp_users_for(const Text& path) {
    py::list found;
    std::optional<AccountFile> own;
    if (!pass_accounts) {
        own = read_accounts();
    } else if (!*pass_accounts) {
        *pass_accounts = read_accounts();
    }
    const AccountFile& file = pass_accounts ? **pass_accounts : *own;
    if (file.accounts.empty()) return found;
    // The site folder as written, and as its real path: the links above it and the folder itself
    // being one are root's. Below it, an account belongs to it only by the home as written.
    std::vector<std::string> sites{with_one_slash(abs_path(path.s))};
    const std::string real = with_one_slash(py_realpath(py::str(path)));
    if (real != sites[0]) sites.push_back(real);
    std::vector<std::pair<size_t, size_t>> matches;  // (account, which site form)
    for (size_t s = 0; s < sites.size(); ++s) {
        const std::string& site = sites[s];
        for (auto it = std::lower_bound(file.by_home.begin(), file.by_home.end(),
                                        std::make_pair(std::string_view(site), size_t(0)));
             it != file.by_home.end() && it->first.compare(0, site.size(), site) == 0; ++it)
            matches.emplace_back(it->second, s);
    }
    std::sort(matches.begin(), matches.end());
    UniqueFd folders[2];
    for (size_t m = 0; m < matches.size(); ++m) {
        const auto [i, s] = matches[m];
        if (m && matches[m - 1].first == i) continue;
        const Account& a = file.accounts[i];
        const std::string rel = a.home.substr(sites[s].size());
        if (!rel.empty()) {
            // A site folder that cannot be opened has no link below it to go through.
            if (!folders[s]) folders[s].reset(open(sites[s].c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (folders[s] && through_link(folders[s].get(), rel)) continue;
        }
        py::int_ uid = id_field(a.uid, a.line_no);
        py::int_ gid = id_field(a.gid, a.line_no);
        found.append(py::make_tuple(a.login, uid, gid));
    }
    return found;
}

// Texts of the account file that are secret: every line, and every password field. Pure-FTPd's
// tool echoes lines it cannot parse ("Warning: invalid line [...]"), hash and all.
std::vector<std::string> account_secrets(const std::string& passwd) {
    std::vector<std::string> secrets;
    std::string raw;
    if (read_file(passwd, raw) < 0) return secrets;
    for (std::string line : split(replace_all(raw, "\r", "\n"), '\n')) {
        auto fields = split(line, ':');
        if (fields.size() > 1 && fields[1].size() >= 8) secrets.push_back(fields[1]);
        if (line.size() >= 8) secrets.push_back(std::move(line));
    }
    // Whole lines first, so a line is hidden whole rather than around its hash.
    std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    return secrets;
}

std::string hide_secrets(std::string text, const std::vector<std::string>& secrets) {
    for (const auto& s : secrets) text = replace_all(text, s, "[hidden]");
    return text;
}

void ftp_set(py::handle user, py::handle uid, py::handle gid) {
    if (PyUnicode_Check(user.ptr())) text_of(user);  // the interpreter's error for a lone surrogate
    auto as_text = [](py::handle v) -> py::object {
        return PyUnicode_Check(v.ptr()) ? py::reinterpret_borrow<py::object>(v) : py::object(py::str(v));
    };
    const py::object uid_text = as_text(uid), gid_text = as_text(gid);
    const Argv argv{pf_common::ftp_pw(), "usermod", user, "-u", uid_text, "-g", gid_text,
                    "-f", pf_common::ftp_passwd(), "-F", pf_common::ftp_pdb(), "-m"};
    pf_common::RunResult result = pf_common::run(argv, Check::No);
    if (result.ok()) {
        if (PyUnicode_Check(user.ptr()))
            moved_in_pass(text_of(user), uid_text.cast<std::string>(), gid_text.cast<std::string>());
        return;
    }
    // The runner's own failure text, less anything of the account file the tool printed.
    py::object fsdecode = stdlib::os.attr("fsdecode");
    std::string command;
    for (size_t i = 0; i < argv.list().size(); ++i)
        command += (i ? " " : "") + fsdecode(argv.list()[i]).cast<std::string>();
    const std::string output = hide_secrets(result.output(), account_secrets(pf_common::ftp_passwd()));
    throw RuntimeError(command + " failed: " + utf8_tail(output, 800));
}

}  // namespace

std::vector<std::string> ftp_logins_with_uid(const std::string& uid) {
    std::vector<std::string> logins;
    for (const Account& a : read_accounts().accounts)
        if (a.uid == uid) logins.push_back(a.login);
    return logins;
}

struct FtpAccountsForPass::Reading {
    std::optional<AccountFile> file;
};

FtpAccountsForPass::FtpAccountsForPass() : reading_(std::make_unique<Reading>()) {
    pass_accounts = &reading_->file;
}

FtpAccountsForPass::~FtpAccountsForPass() {
    pass_accounts = nullptr;
}

void register_ftp(py::module_& m) {
    m.def("ftp_users_for", &ftp_users_for, "FTP accounts (login, uid, gid) whose home lies inside a site folder.",
          py::arg("path"));
    m.def("ftp_set", &ftp_set, "Give an FTP account another uid and gid.", py::arg("user"), py::arg("uid"),
          py::arg("gid"));
}

}  // namespace pf::core
