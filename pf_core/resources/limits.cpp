// Limits records: built from what the administrator entered, and handed to systemd.
#include <cmath>
#include <string>

#include "system/errors.h"
#include "binding/interp.h"
#include "pf_core/core.h"

namespace pf::core {
namespace {

py::object builtin(const char* name) {
    return stdlib::builtins.attr(name);
}

// The value as a double: integers (true and false among them), floats, and text read as the
// interpreter's float() reads it. Anything else, and text float() refuses, is not a number.
// Bytes and objects with __float__ are refused too: only what the panel can send counts.
double limit_double(py::handle v, const std::string& key) {
    const std::string not_a_number = key + " must be a number";
    if (PyFloat_Check(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
    if (PyLong_Check(v.ptr())) {
        double d = PyLong_AsDouble(v.ptr());
        if (d == -1.0 && PyErr_Occurred()) {  // too large for a double, as float() finds it
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
            PyErr_Clear();
            throw ValueError(not_a_number);
        }
        return d;
    }
    if (PyUnicode_Check(v.ptr())) {
        PyObject* f = PyFloat_FromString(v.ptr());
        if (!f) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
            PyErr_Clear();
            throw ValueError(not_a_number);
        }
        double d = PyFloat_AS_DOUBLE(f);
        Py_DECREF(f);
        return d;
    }
    throw ValueError(not_a_number);
}

// The entered value truncated toward zero and checked against its bounds. The bounds are
// compared on the double, so a value far beyond any integer type gets the range message.
py::int_ clean_value(py::handle v, const std::string& key, py::handle bounds) {
    double d = limit_double(v, key);
    if (!std::isfinite(d)) throw ValueError(key + " must be a number");
    double t = std::trunc(d);
    py::object lo = bounds[py::int_(0)], hi = bounds[py::int_(1)];
    if (t < double(py_int64(lo)) || t > double(py_int64(hi)))
        throw ValueError(key + " must be between " + py_str(lo) + " and " + py_str(hi));
    return py::int_(static_cast<long long>(t));
}

py::dict clean_limits(py::object raw, py::object base) {
    py::object start = (!base.is_none() && py::bool_(base)) ? base : pf_core::default_limits();
    py::dict lim = builtin("dict")(start);
    bool have_raw = py::bool_(raw);
    py::object ranges = pf_core::limit_range();
    for (py::handle key : ranges) {
        py::object v = have_raw ? raw.attr("get")(key) : py::none();
        if (v.is_none() || (PyUnicode_Check(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) == 0)) continue;
        lim[key] = clean_value(v, py_str(key), ranges[key]);
    }
    // Each worker needs a task, and the master and systemd's helpers need a few more. Tasks is
    // read first, so a record lacking both keys names tasks.
    py::object tasks = lim[py::str("tasks")];
    py::object floor = py::object(lim[py::str("workers")]) + py::int_(4);
    if (tasks < floor) lim["tasks"] = floor;
    return lim;
}

// systemd keeps these (no --runtime) in the unit's control drop-in, across restarts.
void apply_limits(py::object site_id, py::object lim) {
    py::int_ mem = py_int(lim[py::str("memory")]);
    const std::string unit = pf_core::unit_name(site_id);
    py::int_ cpu = py_int(lim[py::str("cpu")]);
    py::int_ tasks = py_int(lim[py::str("tasks")]);
    // The soft limit sits at 90 % of the hard one, never under 32 MB.
    py::object high = py_int(mem * py::float_(0.9));
    if (high < py::int_(32)) high = py::int_(32);

    pf_common::run({"systemctl", "set-property", unit, "CPUQuota=" + py_str(cpu) + "%", "MemoryMax=" + py_str(mem) + "M",
                    "MemoryHigh=" + py_str(high) + "M", "TasksMax=" + py_str(tasks)},
                   Check::Yes);

    // Swap would let a site slip past its memory limit; a kernel without swap accounting refuses
    // this, which does not matter.
    pf_common::run({"systemctl", "set-property", unit, "MemorySwapMax=0"}, Check::No);
}

}  // namespace

void register_limits(py::module_& m) {
    m.def("clean_limits", &clean_limits, "A limits record from the values entered, starting from base.",
          py::arg("raw"), py::arg("base") = py::none());
    m.def("apply_limits", &apply_limits, "Set a site unit's CPU, memory and task limits through systemd.",
          py::arg("site_id"), py::arg("lim"));
}

}  // namespace pf::core
