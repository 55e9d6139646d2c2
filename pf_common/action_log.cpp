// The action log: the one log this system writes, appended to and never rotated.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "system/file_io.h"
#include "binding/fallback.h"
#include "binding/interp.h"
#include "system/unique_fd.h"
#include "pf_common/common.h"

namespace pf::common {
namespace {

std::string local_timestamp() {
    time_t now = time(nullptr);
    tm local;
    localtime_r(&now, &local);
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S ", &local);
    return buf;
}

// Each entry is one line, whatever a site name or a command's output holds: a backslash is
// doubled, \n, \r and \t are written so, U+2028 and U+2029 as \u2028 and \u2029, and every other
// control character (C0, DEL, C1) as \x and two hex digits of its code point. Undone by reading
// each escape back in one pass from the left.
std::string one_line(std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    auto escape_code = [&](unsigned c) {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const auto next = [&](size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            escape_code(c);
        } else if (c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {  // U+0080..U+009F
            escape_code(next(1));
            ++i;
        } else if (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
            out += next(2) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += char(c);
        }
    }
    return out;
}

// Writing an entry never fails the caller: a missing entry is the only sign of trouble. An
// interrupt or an exit (not an ordinary exception) still goes on.
void log(py::handle msg) {
    quietly([&] {
        pf_common::ensure_dirs();
        std::string path = pf_common::log_file();
        std::string entry = local_timestamp() + one_line(py_str(msg)) + "\n";
        UniqueFd fd = open_with_mode(path, O_WRONLY | O_APPEND, kFileMode);
        write_all(fd.get(), entry, path);
    });
}

// The last n lines, each with its newline; an empty list on any ordinary error.
py::list tail_log(py::handle n) {
    return or_value([&] {
        std::string path = pf_common::log_file();
        std::string bytes;
        {
            py::gil_scoped_release unlocked;  // the log is never rotated: this read grows
            bytes = read_file(path);
        }
        std::string text = decode_text(bytes);
        std::vector<std::string_view> lines;
        for (size_t start = 0; start < text.size();) {
            size_t end = text.find('\n', start);
            end = end == std::string::npos ? text.size() : end + 1;
            lines.emplace_back(text.data() + start, end - start);
            start = end;
        }
        // lines[-n:] with the interpreter's own slice rules (n = 0 gives every line)
        py::object from = py::reinterpret_steal<py::object>(PyNumber_Negative(n.ptr()));
        if (!from) throw py::error_already_set();
        py::slice tail(from, py::none(), py::none());
        size_t first = 0, stop = 0, step = 0, length = 0;
        if (!tail.compute(lines.size(), &first, &stop, &step, &length)) throw py::error_already_set();
        py::list result;
        for (size_t i = first; i < lines.size(); ++i) result.append(py::str(std::string(lines[i])));
        return result;
    }, py::list());
}

}  // namespace

void register_action_log(py::module_& m) {
    m.def("log", &log, "Append one entry to the action log. Never raises.", py::arg("msg"));
    m.def("tail_log", &tail_log, "The last n lines of the action log.", py::arg("n") = 200);
}

}  // namespace pf::common
