// The command runner: every outside program of this system starts here.
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/interp.h"
#include "base/process.h"
#include "base/utf8.h"
#include "pf_common/common.h"

namespace pf::common {
namespace {

struct CommandLine {
    std::vector<std::string> argv;
    std::optional<std::string> shell_text;
    std::string display;  // what the failure text names
};

// A text runs through the shell; anything else is an argument list whose items are taken as
// the interpreter's subprocess takes them (str, bytes or path-like).
CommandLine command_line(py::handle cmd) {
    CommandLine c;
    if (PyUnicode_Check(cmd.ptr())) {
        c.display = cmd.cast<std::string>();
        c.shell_text = c.display;
        c.argv = {"/bin/sh", "-c", c.display};
        return c;
    }
    py::object fsencode = py::module_::import("os").attr("fsencode");
    py::object fsdecode = py::module_::import("os").attr("fsdecode");
    for (py::handle item : py::iter(cmd)) {
        c.argv.push_back(fsencode(item).cast<std::string>());
        if (!c.display.empty() || c.argv.size() > 1) c.display += ' ';
        c.display += fsdecode(item).cast<std::string>();
    }
    return c;
}

py::tuple run(py::handle cmd, bool check, py::object timeout, py::object input) {
    CommandLine c = command_line(cmd);
    std::optional<double> limit;
    if (!timeout.is_none()) limit = py_float(timeout);
    std::optional<std::string> stdin_text;
    if (!input.is_none()) stdin_text = py::str(input).cast<std::string>();

    CommandOutput out;
    {
        py::gil_scoped_release unlocked;
        out = run_command(c.argv, stdin_text, limit, c.shell_text);
    }
    std::string text = strip_ws(decode_text(out.output));
    if (check && out.code != 0) throw RuntimeError(c.display + " failed: " + utf8_tail(text, 800));
    return py::make_tuple(out.code, text);
}

}  // namespace

void register_runner(py::module_& m) {
    m.def("run", &run, "Run a command (list or shell string). Returns (code, output).", py::arg("cmd"),
          py::arg("check") = true, py::arg("timeout") = 600, py::arg("input") = py::none());
}

}  // namespace pf::common
