// The command runner: every outside program of this system starts here.
#include <optional>
#include <string>
#include <vector>

#include "system/errors.h"
#include "binding/interp.h"
#include "system/process.h"
#include "system/utf8.h"
#include "pf_common/common.h"

namespace pf::common {
namespace {

struct CommandLine {
    std::vector<std::string> argv;
    std::string display;  // what the failure text names
};

// A text runs through the shell; anything else is an argument list whose items are taken as
// the interpreter's subprocess takes them (str, bytes or path-like).
CommandLine command_line(py::handle cmd) {
    CommandLine c;
    if (PyUnicode_Check(cmd.ptr())) {
        c.display = cmd.cast<std::string>();
        if (c.display.find('\0') != std::string::npos) throw ValueError("embedded null byte");
        c.argv = {"/bin/sh", "-c", c.display};
        return c;
    }
    py::object fsencode = stdlib::os.attr("fsencode");
    py::object fsdecode = stdlib::os.attr("fsdecode");
    for (py::handle item : py::iter(cmd)) {
        c.argv.push_back(fsencode(item).cast<std::string>());
        // A NUL would silently cut the argument short at exec.
        if (c.argv.back().find('\0') != std::string::npos) throw ValueError("embedded null byte");
        if (!c.display.empty() || c.argv.size() > 1) c.display += ' ';
        c.display += fsdecode(item).cast<std::string>();
    }
    return c;
}

// The text for the program's standard input: str only, strictly encoded.
std::string input_text(py::handle input) {
    if (!PyUnicode_Check(input.ptr()))
        throw TypeError(std::string("input must be str, not ") + Py_TYPE(input.ptr())->tp_name);
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(input.ptr(), &size);
    if (!utf8) throw py::error_already_set();
    return std::string(utf8, size_t(size));
}

// subprocess.TimeoutExpired naming the command and the time-out as the caller gave them.
[[noreturn]] void raise_timeout(py::handle cmd, py::handle timeout) {
    py::object exc = stdlib::subprocess.attr("TimeoutExpired")(cmd, timeout);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

py::tuple run(py::handle cmd, py::handle check, py::handle timeout, py::handle input) {
    CommandLine c = command_line(cmd);
    std::optional<double> limit;
    if (!timeout.is_none()) limit = py_seconds(timeout);
    std::optional<std::string> stdin_text;
    if (!input.is_none()) stdin_text = input_text(input);

    CommandOutput out;
    try {
        py::gil_scoped_release unlocked;
        out = run_command(c.argv, stdin_text, limit);
    } catch (const CommandTimeout&) {
        raise_timeout(cmd, timeout);
    }
    std::string text = strip_ws(decode_text(out.output));
    if (out.code != 0 && py_truth(check)) throw RuntimeError(c.display + " failed: " + utf8_tail(text, 800));
    return py::make_tuple(out.code, text);
}

}  // namespace

void register_runner(py::module_& m) {
    m.def("run", &run, "Run a command (list or shell string). Returns (code, output).", py::arg("cmd"),
          py::arg("check") = true, py::arg("timeout") = 600, py::arg("input") = py::none());
}

}  // namespace pf::common
