// FTP account moves: which Pure-FTPd virtual accounts live inside a site folder, and giving one
// of them other ids through Pure-FTPd's own user tool.
#include <algorithm>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/file_io.h"
#include "base/interp.h"
#include "base/utf8.h"
#include "base/text_arg.h"
#include "pf_core/core.h"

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

std::string rstrip_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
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

py::list ftp_users_for(const Text& path) {
    py::list found;
    const std::string passwd = C.text("FTP_PASSWD");
    std::string text;
    try {
        text = read_text_file(passwd);
    } catch (const SysError&) {
        return found;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        return found;
    }
    const std::string site = rstrip_slashes(py_realpath(py::str(path))) + "/";
    const auto lines = splitlines(text, false);
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto fields = split(lines[i], ':');
        if (fields.size() < 6) continue;
        // "/./" marks the root of a chrooted account; the part before it is the home.
        const std::string home = py_realpath(py::str(rstrip_slashes(replace_all(fields[5], "/./", "/")))) + "/";
        if (home.compare(0, site.size(), site) != 0) continue;
        py::int_ uid = id_field(fields[2], i + 1);
        py::int_ gid = id_field(fields[3], i + 1);
        found.append(py::make_tuple(fields[0], uid, gid));
    }
    return found;
}

// Texts of the account file that are secret: every line, and every password field. Pure-FTPd's
// tool echoes lines it cannot parse ("Warning: invalid line [...]"), hash and all.
std::vector<std::string> account_secrets(const std::string& passwd) {
    std::vector<std::string> secrets;
    std::string raw;
    try {
        raw = read_file(passwd);
    } catch (const SysError&) {
        return secrets;
    }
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
    const py::object items[] = {C.attr("FTP_PW"), py::str("usermod"), py::reinterpret_borrow<py::object>(user),
                                py::str("-u"), as_text(uid), py::str("-g"), as_text(gid), py::str("-f"),
                                C.attr("FTP_PASSWD"), py::str("-F"), C.attr("FTP_PDB"), py::str("-m")};
    py::list argv;
    for (const auto& item : items) argv.append(item);
    py::tuple result = C.attr("run")(argv, py::arg("check") = false);
    if (result[0].cast<int>() == 0) return;
    // The runner's own failure text, less anything of the account file the tool printed.
    py::object fsdecode = py::module_::import("os").attr("fsdecode");
    std::string command;
    for (size_t i = 0; i < argv.size(); ++i) command += (i ? " " : "") + fsdecode(argv[i]).cast<std::string>();
    const std::string output = hide_secrets(result[1].cast<std::string>(), account_secrets(C.text("FTP_PASSWD")));
    throw RuntimeError(command + " failed: " + utf8_tail(output, 800));
}

}  // namespace

void register_ftp(py::module_& m) {
    m.def("ftp_users_for", &ftp_users_for, "FTP accounts (login, uid, gid) whose home lies inside a site folder.",
          py::arg("path"));
    m.def("ftp_set", &ftp_set, "Give an FTP account another uid and gid.", py::arg("user"), py::arg("uid"),
          py::arg("gid"));
}

}  // namespace pf::core
