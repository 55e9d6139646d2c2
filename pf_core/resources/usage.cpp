// Live usage: two samples of each site unit's cgroup v2 counters, an interval apart.
#include <sys/stat.h>

#include <functional>
#include <string>

#include "system/errors.h"
#include "system/file_io.h"
#include "binding/fallback.h"
#include "binding/interp.h"
#include "pf_core/core.h"

namespace pf::core {
namespace {

// Feed each line of a text file to `take` (line ends as text mode reads them: LF, CR LF, CR).
// Reading ends quietly at the first failure: the file missing or unreadable, a line that does not
// decode, or `take` refusing a value; what was taken before stays. An interrupt or an exit goes on.
void read_lines_until_error(const std::string& path, const std::function<void(const std::string&)>& take) {
    quietly([&] {
        const std::string raw = read_file(path);
        size_t i = 0;
        while (i < raw.size()) {
            size_t end = raw.find_first_of("\r\n", i);
            size_t next = end == std::string::npos ? raw.size() : end + 1;
            if (end != std::string::npos && raw[end] == '\r' && next < raw.size() && raw[next] == '\n') ++next;
            take(decode_utf8(raw.substr(i, (end == std::string::npos ? raw.size() : end) - i)));
            i = next;
        }
    });
}

py::list fields_of(const std::string& line) {
    return py::str(line).attr("split")();
}

// A key-value cgroup file as a mapping of integers; never fails.
py::dict kv(const std::string& path) {
    py::dict out;
    read_lines_until_error(path, [&](const std::string& line) {
        py::list f = fields_of(line);
        if (f.size() == 2) out[f[0]] = py_int(f[1]);
    });
    return out;
}

// The integer of a single-value cgroup file; None for "max", a missing file or anything else.
py::object int_of(const std::string& path) {
    return or_value(
        [&]() -> py::object {
            std::string text = strip_ws(read_text_file(path));
            if (text == "max") return py::none();
            return py_int(py::str(text));
        },
        py::none());
}

py::object cgroup_folder(py::object sid) {
    pf_common::RunResult res =
        pf_common::run({"systemctl", "show", "-p", "ControlGroup", "--value", pf_core::unit_name(sid)}, Check::No);
    std::string out = strip_ws(res.output());
    if (out.empty()) return py::none();
    return py::str("/sys/fs/cgroup" + out);
}

// Read and written bytes of io.stat, summed over its devices.
std::pair<py::object, py::object> io_bytes(const std::string& path) {
    py::object read = py::int_(0), written = py::int_(0);
    read_lines_until_error(path, [&](const std::string& line) {
        py::list f = fields_of(line);
        for (size_t i = 1; i < f.size(); ++i) {
            py::tuple parts = f[i].attr("partition")("=");
            std::string key = py::object(parts[0]).cast<std::string>();
            if (key == "rbytes") read = read + py_int(parts[2]);
            else if (key == "wbytes") written = written + py_int(parts[2]);
        }
    });
    return {read, written};
}

py::object read_cg(py::object sid) {
    py::object cg = pf_core::cgroup_folder(sid);
    if (cg.is_none() || !py_truth(cg)) return py::none();
    const std::string dir = py_str(cg);
    struct stat st;
    if (dir.empty() || stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return py::none();

    py::object cpu = pf_core::kv(dir + "/cpu.stat");
    py::object events = pf_core::kv(dir + "/memory.events");
    auto io = io_bytes(dir + "/io.stat");
    py::int_ zero(0);
    py::dict s;
    s["t"] = stdlib::time.attr("time")();
    s["cpu_usec"] = cpu.attr("get")("usage_usec", zero);
    s["throttled_usec"] = cpu.attr("get")("throttled_usec", zero);
    s["nr_throttled"] = cpu.attr("get")("nr_throttled", zero);
    py::object mem = pf_core::int_of(dir + "/memory.current");
    s["mem"] = mem.is_none() ? zero : mem;
    s["mem_peak"] = pf_core::int_of(dir + "/memory.peak");
    s["oom_kill"] = events.attr("get")("oom_kill", zero);
    s["mem_high"] = events.attr("get")("high", zero);
    py::object pids = pf_core::int_of(dir + "/pids.current");
    s["pids"] = pids.is_none() ? zero : pids;
    s["io_r"] = io.first;
    s["io_w"] = io.second;
    return s;
}

// x / divisor rounded to one decimal, as the interpreter divides and rounds.
py::float_ per(py::object x, double divisor) {
    return py::float_(py_round(py_float(x / py::float_(divisor)), 1));
}

void add_readings(py::dict& row, py::dict a, py::dict b) {
    double dt = b["t"].cast<double>() - a["t"].cast<double>();
    if (!(dt > 0.001)) dt = 0.001;
    py::object used = b["cpu_usec"] - a["cpu_usec"];
    row["cpu"] = py_round(py_float(used / py::float_(dt * 1000000.0) * py::int_(100)), 1);
    row["throttled"] = py::object(b["throttled_usec"]) > py::object(a["throttled_usec"]);
    row["mem_mb"] = per(b["mem"], 1048576.0);
    py::object peak = b["mem_peak"];
    row["mem_peak_mb"] = (peak.is_none() || !py_truth(peak)) ? py::object(py::none()) : per(peak, 1048576.0);
    row["pids"] = b["pids"];
    row["oom_kills"] = b["oom_kill"];
    row["throttled_total_s"] = per(b["throttled_usec"], 1000000.0);
    row["io_r_mb"] = per(b["io_r"], 1048576.0);
    row["io_w_mb"] = per(b["io_w"], 1048576.0);
}

py::list usage(py::object recs, py::object interval) {
    py::dict first;
    for (py::handle sid : recs) first[sid] = pf_core::read_cg(sid);
    // The interpreter's own sleep: it releases the lock and refuses a negative length.
    stdlib::time.attr("sleep")(interval);

    py::list rows;
    for (py::handle item : recs.attr("items")()) {
        py::object sid = item[py::int_(0)];
        const pf_core::SiteRecord rec(item[py::int_(1)]);
        py::object second = pf_core::read_cg(sid);
        py::object before = first.attr("get")(sid);
        pf_common::RunResult res = pf_common::run({"systemctl", "is-active", pf_core::unit_name(sid)}, Check::No);
        py::dict row;
        row["id"] = py_int(sid);
        row["name"] = rec.name();
        row["active"] = res.output();
        row["limits"] = rec.limits();
        if (!before.is_none() && !second.is_none()) add_readings(row, before, second);
        rows.append(row);
    }
    return rows;
}

}  // namespace

void register_usage(py::module_& m) {
    m.def("usage", &usage, "Live CPU, memory, task and I/O readings of the isolated websites.", py::arg("recs"),
          py::arg("interval") = 1.0);
    m.def("read_cg", &read_cg, "One sample of the site unit's cgroup counters, or None.", py::arg("sid"));
    m.def("_cg", &cgroup_folder, "The site unit's cgroup folder, or None.", py::arg("sid"));
    m.def("_kv", &kv, "A key-value cgroup file as a mapping of integers.", py::arg("path"));
    m.def("_int", &int_of, "The integer of a single-value cgroup file, or None.", py::arg("path"));
}

}  // namespace pf::core
