// The action log: the one log this system writes, appended to and never rotated.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include "base/file_io.h"
#include "base/interp.h"
#include "base/unique_fd.h"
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

// Writing an entry never fails the caller: a missing entry is the only sign of trouble.
void log(py::handle msg) {
    try {
        call_ensure_dirs();
        std::string path = self.text("LOG_FILE");
        std::string entry = local_timestamp() + py_str(msg) + "\n";
        UniqueFd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
        if (fd) write_all(fd.get(), entry, path);
    } catch (py::error_already_set&) {
    } catch (std::exception&) {
    }
}

// The last n lines, each with its newline; an empty list on any error.
py::list tail_log(py::handle n) {
    py::list result;
    try {
        long long count = py_int64(n);
        std::string text = read_text_file(self.text("LOG_FILE"));
        std::vector<std::string_view> lines;
        for (size_t start = 0; start < text.size();) {
            size_t end = text.find('\n', start);
            end = end == std::string::npos ? text.size() : end + 1;
            lines.emplace_back(text.data() + start, end - start);
            start = end;
        }
        long long size = static_cast<long long>(lines.size());
        long long first = -count;  // lines[-n:], with the interpreter's slice rules
        if (first < 0) first = std::max(0LL, first + size);
        for (long long i = std::min(first, size); i < size; ++i) result.append(py::str(std::string(lines[i])));
    } catch (py::error_already_set&) {
        return py::list();
    } catch (std::exception&) {
        return py::list();
    }
    return result;
}

}  // namespace

void register_action_log(py::module_& m) {
    m.def("log", &log, "Append one entry to the action log. Never raises.", py::arg("msg"));
    m.def("tail_log", &tail_log, "The last n lines of the action log.", py::arg("n") = 200);
}

}  // namespace pf::common
