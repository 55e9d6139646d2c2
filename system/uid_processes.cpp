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

bool is_live_state(char state) { return state != 'Z' && state != 'X' && state != 0; }

// Whether a process whose first thread has ended lives on in another thread.
bool has_live_thread(const std::string& pid) {
    DIR* tasks = opendir(("/proc/" + pid + "/task").c_str());
    if (!tasks) return false;  // gone meanwhile
    bool live = false;
    std::string status;
    while (dirent* e = readdir(tasks)) {  // a thread that ends meanwhile is not live
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        if (read_file("/proc/" + pid + "/task/" + e->d_name + "/status", status) != 0) continue;
        if (is_live_state(state_of(status))) {
            live = true;
            break;
        }
    }
    closedir(tasks);
    return live;
}

// Whether the process whose status text this is still lives, stopped or not. A zombie does not
// and is left to its parent; a first thread that ended shows as one while other threads of the
// process run on.
bool is_live(const std::string& status, const std::string& pid) {
    const char state = state_of(status);
    if ((state == 'Z' || state == 'X') && atoi(status_field(status, "Threads:").c_str()) > 1)
        return has_live_thread(pid);
    return is_live_state(state);
}

// One pass over /proc: SIGKILL to every live process of `uid`. Each is opened before its status
// is read: when the status holds the uid, the pidfd names that very process, or one that has
// ended and takes no signal. Returns how many were found, or -errno.
int kill_pass(uid_t uid) {
    DIR* proc = opendir("/proc");
    if (!proc) return -errno;
    int found = 0;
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
        if (!is_live(status, pid)) continue;
        if (syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0) != 0) {
            if (errno == ESRCH) continue;
            err = errno;
            break;
        }
        ++found;
    }
    closedir(proc);
    return err != 0 ? -err : found;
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
    // A pass may miss one forked behind it, never one that lived through it: the next pass
    // finds what the killed forked before their signal.
    for (;;) {
        const int found = kill_pass(uid);
        if (found <= 0 || monotonic_now() >= deadline) return found;
        pause_for(10);  // a killed process is listed until it has finished exiting
    }
}

}  // namespace pf
