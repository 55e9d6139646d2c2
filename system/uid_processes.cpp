#include "system/uid_processes.h"

#include <dirent.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "system/file_io.h"
#include "system/process.h"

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

// Whether the status text is of a live process holding `uid` as its real, effective or saved id.
bool holds_uid(const std::string& status, uid_t uid) {
    const std::string state = status_field(status, "State:");
    const size_t s = state.find_first_not_of(" \t");
    if (s != std::string::npos && (state[s] == 'Z' || state[s] == 'X')) return false;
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

struct KillAs {
    uid_t uid;
    volatile int error;  // the child's errno when a call failed
};

// Runs in our memory (clone_vfork) until _exit: only raw system calls, since glibc's setresuid
// would ask every thread of ours to change its ids too. With all three ids unprivileged the kernel
// clears the capabilities; they are dropped explicitly as well, since a kill(-1) that kept
// CAP_KILL would reach every process.
int kill_as_main(void* arg) {
    auto* k = static_cast<KillAs*>(arg);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_setresuid, k->uid, k->uid, k->uid) != 0 || syscall(SYS_capset, &header, none) != 0) {
        k->error = errno;
        _exit(1);
    }
    // ESRCH: nothing of the uid was there to signal.
    if (syscall(SYS_kill, -1, SIGKILL) != 0 && errno != ESRCH) {
        k->error = errno;
        _exit(1);
    }
    _exit(0);
}

// One round: a child that signals every process of `uid`; we resume once it has ended. 0 or -errno.
int kill_round(uid_t uid) {
    KillAs k{uid, 0};
    const pid_t pid = clone_vfork(kill_as_main, &k);
    if (pid < 0) return pid;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -errno;
    if (k.error != 0) return -k.error;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -ECHILD;
}

double monotonic_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// How many live processes /proc lists with `uid` as their real, effective or saved id; -errno
// when /proc cannot be listed.
int count_processes_of(uid_t uid) {
    DIR* proc = opendir("/proc");
    if (!proc) return -errno;
    int count = 0;
    std::string status;
    errno = 0;
    while (dirent* e = readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        // One that ended meanwhile cannot be read: it is not counted.
        if (read_file(std::string("/proc/") + e->d_name + "/status", status) == 0 && holds_uid(status, uid)) ++count;
        errno = 0;
    }
    const int err = errno;
    closedir(proc);
    return err != 0 ? -err : count;
}

}  // namespace

int end_processes_of(uid_t uid, double seconds) {
    if (uid == 0) return -EINVAL;
    const double deadline = monotonic_now() + seconds;
    for (;;) {
        if (int r = kill_round(uid); r < 0) return r;
        // A killed process is gone only once it has finished exiting: look again a little later.
        const int left = count_processes_of(uid);
        if (left <= 0) return left;
        if (monotonic_now() >= deadline) return -EBUSY;
        const timespec pause{0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

}  // namespace pf
