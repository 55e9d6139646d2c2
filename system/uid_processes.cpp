#include "system/uid_processes.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "system/file_io.h"
#include "system/unique_fd.h"

#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace pf {
namespace {

// The value of the line `key` ("Uid:") of a /proc status text, empty when it has none.
std::string status_field(const std::string& status, const char* key) {
    const size_t len = strlen(key);
    for (size_t at = 0; at < status.size();) {
        size_t end = status.find('\n', at);
        if (end == std::string::npos) end = status.size();
        if (status.compare(at, len, key) == 0) return status.substr(at + len, end - at - len);
        at = end + 1;
    }
    return {};
}

// The state letter of a status text ('R', 'S', 'T', 'Z' ...), 0 when it has none.
char state_of(const std::string& status) {
    const std::string state = status_field(status, "State:");
    const size_t s = state.find_first_not_of(" \t");
    return s == std::string::npos ? 0 : state[s];
}

// Whether the status text holds `uid` as its real, effective or saved id.
bool holds_uid(const std::string& status, uid_t uid) {
    const std::string ids = status_field(status, "Uid:");
    const char* p = ids.c_str();
    for (int field = 0; field < 3; ++field) {  // real, effective, saved; the file system id last
        char* end = nullptr;
        errno = 0;
        unsigned long id = strtoul(p, &end, 10);
        if (end == p || errno != 0) return false;
        if (id == uid) return true;
        p = end;
    }
    return false;
}

// Ordered: a process runs as much as the thread of it that runs most.
enum class Runs { Nothing, Stopped, Running };

Runs runs_of_state(char state) {
    if (state == 'T' || state == 't') return Runs::Stopped;
    if (state == 'Z' || state == 'X' || state == 0) return Runs::Nothing;
    return Runs::Running;
}

// Whether a process whose first thread has ended runs on in another: it is stopped only once
// every thread left is.
Runs runs_of_threads(const std::string& pid) {
    DIR* tasks = opendir(("/proc/" + pid + "/task").c_str());
    if (!tasks) return Runs::Nothing;  // gone meanwhile
    Runs runs = Runs::Nothing;
    std::string status;
    while (dirent* e = readdir(tasks)) {  // a thread that ends meanwhile runs nothing
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        if (read_file("/proc/" + pid + "/task/" + e->d_name + "/status", status) != 0) continue;
        const Runs thread = runs_of_state(state_of(status));
        if (thread > runs) runs = thread;
    }
    closedir(tasks);
    return runs;
}

// What runs of the process whose status text this is. A zombie runs nothing and is left to its
// parent; a first thread that ended shows as one while other threads of the process run on.
Runs runs_of(const std::string& status, const std::string& pid) {
    const char state = state_of(status);
    if ((state == 'Z' || state == 'X') && atoi(status_field(status, "Threads:").c_str()) > 1)
        return runs_of_threads(pid);
    return runs_of_state(state);
}

// One pass over /proc: `sig` to every process of `uid` that runs (SIGSTOP), or that runs or is
// stopped (SIGKILL). Each is opened before its status is read: when the status holds the uid,
// the pidfd names that very process, or one that has ended and takes no signal. Returns how many
// were signalled, or -errno.
int signal_pass(uid_t uid, int sig) {
    DIR* proc = opendir("/proc");
    if (!proc) return -errno;
    int signalled = 0;
    int err = 0;
    std::string status;
    for (;;) {
        errno = 0;
        const dirent* e = readdir(proc);
        if (!e) {
            err = errno;
            break;
        }
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        const std::string pid = e->d_name;
        UniqueFd process(int(syscall(SYS_pidfd_open, atoi(pid.c_str()), 0)));
        if (!process) {
            if (errno == ESRCH) continue;  // ended since the listing
            err = errno;
            break;
        }
        // One that ended meanwhile cannot be read: it is left alone.
        if (read_file("/proc/" + pid + "/status", status) != 0 || !holds_uid(status, uid)) continue;
        const Runs runs = runs_of(status, pid);
        if (runs == Runs::Nothing || (sig == SIGSTOP && runs == Runs::Stopped)) continue;
        if (syscall(SYS_pidfd_send_signal, process.get(), sig, nullptr, 0) != 0) {
            if (errno == ESRCH) continue;
            err = errno;
            break;
        }
        ++signalled;
    }
    closedir(proc);
    return err != 0 ? -err : signalled;
}

double monotonic_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void pause_for(long ms) {
    const timespec pause{0, ms * 1000 * 1000};
    nanosleep(&pause, nullptr);
}

}  // namespace

int end_processes_of(uid_t uid, double seconds) {
    if (uid == 0) return -EINVAL;
    const double deadline = monotonic_now() + seconds;
    // Stopped first: a process that runs may fork behind a pass, or continue one stopped before;
    // once a pass finds none running, the set is whole and no longer grows.
    for (;;) {
        const int running = signal_pass(uid, SIGSTOP);
        if (running < 0) return running;
        if (running == 0 || monotonic_now() >= deadline) break;
        pause_for(1);  // the signal takes effect when each is next scheduled
    }
    for (;;) {
        const int left = signal_pass(uid, SIGKILL);
        if (left <= 0) return left;
        if (monotonic_now() >= deadline) return -EBUSY;
        pause_for(10);  // a killed process is gone only once it has finished exiting
    }
}

}  // namespace pf
