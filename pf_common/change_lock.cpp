// The change lock: one change of the system's data at a time, across processes and within one.
// An exclusive flock on LOCK_FILE, belonging to the guard's own open file, so two guards in one
// process exclude each other and a holder that dies leaves nothing behind.
#include <fcntl.h>
#include <sys/file.h>
#include <time.h>

#include <cerrno>
#include <string>

#include "system/errors.h"
#include "system/file_io.h"
#include "binding/interp.h"
#include "system/unique_fd.h"
#include "pf_common/common.h"

namespace pf::common {
namespace {

constexpr const char* kBusy = "Another Pinfold change is still running. Try again in a minute.";
constexpr long kRetryNs = 500'000'000;

// The deadline's clock: a step of the wall clock (an NTP correction, a manual set) must neither
// shorten nor lengthen the wait.
double monotonic_clock() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Half a second without the interpreter lock; a signal handler that raises ends the wait.
void sleep_between_tries() {
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_nsec += kRetryNs;
    if (until.tv_nsec >= 1'000'000'000) {
        until.tv_nsec -= 1'000'000'000;
        until.tv_sec += 1;
    }
    for (;;) {
        int rc;
        {
            py::gil_scoped_release unlocked;
            rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
        }
        if (rc == 0) return;
        if (rc != EINTR) throw SysError(rc, "clock_nanosleep");
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

class ChangeLock {
public:
    explicit ChangeLock(py::object timeout) : timeout_(std::move(timeout)) {}

    // Folders first, then the file (emptied), then one try at once and one about every 0.5 s;
    // the deadline is tested only after a refused try.
    void acquire() {
        if (file_) throw RuntimeError("This change lock guard is already held.");
        pf_common::ensure_dirs();
        std::string path = pf_common::lock_file();
        UniqueFd fd = open_with_mode(path, O_WRONLY | O_TRUNC, kFileMode);
        const double deadline = monotonic_clock() + py_seconds(timeout_);
        for (;;) {
            if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK) throw_errno("flock");
            if (monotonic_clock() > deadline) throw RuntimeError(kBusy);
            sleep_between_tries();
        }
        file_ = std::move(fd);
    }

    void release() {
        if (!file_) return;
        flock(file_.get(), LOCK_UN);
        file_.reset();
    }

private:
    py::object timeout_;
    UniqueFd file_;  // open and locked while held; closing it would drop the lock too
};

}  // namespace

void register_change_lock(py::module_& m) {
    py::class_<ChangeLock>(m, "_ChangeLock", "The change lock as a guard for one with-block.")
        .def("__enter__", [](ChangeLock& g) { g.acquire(); })
        .def("__exit__", [](ChangeLock& g, py::args) {
            g.release();
            return false;  // an exception of the guarded work goes on unchanged
        });
    m.def("lock", [](py::object timeout) { return ChangeLock(std::move(timeout)); },
          "The change lock as a guard: with lock(): ... Busy past timeout seconds: RuntimeError.",
          py::arg("timeout") = 120);
}

}  // namespace pf::common
