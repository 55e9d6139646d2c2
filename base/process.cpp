#include "base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/errors.h"

namespace pf {
namespace {

double monotonic_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void make_pipe(UniqueFd& rd, UniqueFd& wr) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) throw_errno("pipe2");
    rd.reset(p[0]);
    wr.reset(p[1]);
}

// A caller started with 0-2 closed gets our pipes on those numbers: move them above 2 first, so
// one dup2 in the child never overwrites another.
void move_above_stdio(UniqueFd& fd) {
    if (!fd || fd.get() > 2) return;
    UniqueFd moved(fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
    if (!moved) throw_errno("fcntl");
    fd = std::move(moved);
}

// What posix_spawn does in the child between its clone and exec; freed on every path.
class SpawnPlan {
public:
    SpawnPlan() {
        if (int e = posix_spawn_file_actions_init(&actions_)) throw SysError(e, "posix_spawn_file_actions_init");
        if (int e = posix_spawnattr_init(&attr_)) {
            posix_spawn_file_actions_destroy(&actions_);
            throw SysError(e, "posix_spawnattr_init");
        }
    }
    ~SpawnPlan() {
        posix_spawnattr_destroy(&attr_);
        posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnPlan(const SpawnPlan&) = delete;
    SpawnPlan& operator=(const SpawnPlan&) = delete;

    // The interpreter ignores SIGPIPE and SIGXFSZ and may block signals in this thread; a
    // child gets the defaults and an empty mask, as the interpreter's subprocess gives it.
    void default_signals() {
        sigset_t none, reset;
        sigemptyset(&none);
        sigemptyset(&reset);
        sigaddset(&reset, SIGPIPE);
        sigaddset(&reset, SIGXFSZ);
        check(posix_spawnattr_setsigmask(&attr_, &none), "posix_spawnattr_setsigmask");
        check(posix_spawnattr_setsigdefault(&attr_, &reset), "posix_spawnattr_setsigdefault");
        check(posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
              "posix_spawnattr_setflags");
    }
    void dup_to(int fd, int target) {
        check(posix_spawn_file_actions_adddup2(&actions_, fd, target), "posix_spawn_file_actions_adddup2");
    }
    // Descriptors the caller left inheritable must not reach the program either.
    void close_from_3() {
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
        check(posix_spawn_file_actions_addclosefrom_np(&actions_, 3), "posix_spawn_file_actions_addclosefrom_np");
#else
        for (int fd : inheritable_fds_above_stdio())
            check(posix_spawn_file_actions_addclose(&actions_, fd), "posix_spawn_file_actions_addclose");
#endif
    }

    pid_t start(const std::vector<std::string>& argv) {
        std::vector<char*> cargv;
        for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
        cargv.push_back(nullptr);
        pid_t pid = -1;
        // A program that cannot be started comes back here as posix_spawnp's error number.
        if (int e = posix_spawnp(&pid, cargv[0], &actions_, &attr_, cargv.data(), environ))
            throw SysError(e, "exec", argv[0]);
        return pid;
    }

private:
    static void check(int e, const char* what) {
        if (e) throw SysError(e, what);
    }
#if !(defined(__GLIBC__) && __GLIBC_PREREQ(2, 34))
    static std::vector<int> inheritable_fds_above_stdio() {
        std::vector<int> fds;
        DIR* dir = opendir("/proc/self/fd");
        if (!dir) throw_errno("opendir", "/proc/self/fd");
        while (dirent* d = readdir(dir)) {
            int fd = atoi(d->d_name);
            if (fd > 2 && fd != dirfd(dir) && fcntl(fd, F_GETFD) == 0) fds.push_back(fd);
        }
        closedir(dir);
        return fds;
    }
#endif

    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
};

}  // namespace

// posix_spawn clones without copying the caller's page tables (CLONE_VM|CLONE_VFORK in glibc),
// so starting a program costs the same whatever memory the panel holds.
Child spawn_child(const std::vector<std::string>& argv, StdinFrom in, StdoutTo out) {
    if (argv.empty()) throw ValueError("empty command");
    Child child;
    UniqueFd child_in, child_out;
    if (in == StdinFrom::Pipe) {
        make_pipe(child_in, child.in);
    } else if (in == StdinFrom::DevNull) {
        child_in.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!child_in) throw_errno("open", "/dev/null");
    }
    make_pipe(child.out, child_out);
    move_above_stdio(child_in);
    move_above_stdio(child_out);

    SpawnPlan plan;
    plan.default_signals();
    if (child_in) plan.dup_to(child_in.get(), 0);
    plan.dup_to(child_out.get(), 1);
    if (out == StdoutTo::PipeWithStderr) plan.dup_to(child_out.get(), 2);
    plan.close_from_3();
    child.pid = plan.start(argv);
    return child;
}

int wait_child(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw_errno("waitpid");
    }
    return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

CommandOutput run_command(const std::vector<std::string>& argv, const std::optional<std::string>& input,
                          std::optional<double> timeout, const std::optional<std::string>& shell_text) {
    const double start = monotonic_now();
    Child child = spawn_child(argv, input ? StdinFrom::Pipe : StdinFrom::DevNull, StdoutTo::PipeWithStderr);

    auto timed_out = [&]() -> CommandTimeout {
        kill(child.pid, SIGKILL);
        wait_child(child.pid);
        return CommandTimeout(argv, shell_text, *timeout);
    };
    auto remaining_ms = [&]() -> int {
        if (!timeout) return -1;
        double left = start + *timeout - monotonic_now();
        if (!(left > 0)) return 0;
        return left >= 86400 ? 86400 * 1000 : int(left * 1000) + 1;  // one day per poll at most
    };

    CommandOutput result;
    size_t in_off = 0;
    if (child.in) fcntl(child.in.get(), F_SETFL, O_NONBLOCK);
    if (input && input->empty()) child.in.reset();
    char buf[65536];
    while (child.out) {
        pollfd fds[2] = {{child.out.get(), POLLIN, 0}, {child.in ? child.in.get() : -1, POLLOUT, 0}};
        int ms = remaining_ms();
        if (ms == 0) throw timed_out();
        int r = poll(fds, 2, ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw_errno("poll");
        }
        if (r == 0) continue;
        if (fds[1].revents) {
            ssize_t w = write(child.in.get(), input->data() + in_off, input->size() - in_off);
            if (w > 0) in_off += size_t(w);
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || in_off == input->size()) child.in.reset();
        }
        if (fds[0].revents) {
            ssize_t got = read(child.out.get(), buf, sizeof buf);
            if (got > 0) result.output.append(buf, size_t(got));
            else if (got == 0 || (errno != EINTR && errno != EAGAIN)) child.out.reset();
        }
    }
    child.in.reset();

    // Output is closed; wait for the exit within what is left of the time-out. A pidfd turns
    // readable when the child ends, so the exit is seen at once instead of at the next poll.
    UniqueFd exited;
    for (long sleep_us = 1000;; sleep_us = std::min(sleep_us * 2, 20000L)) {
        int status = 0;
        pid_t w = waitpid(child.pid, &status, timeout ? WNOHANG : 0);
        if (w == child.pid) {
            result.code = WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
            return result;
        }
        if (w < 0 && errno != EINTR) throw_errno("waitpid");
        if (!timeout) continue;
        int ms = remaining_ms();
        if (ms == 0) throw timed_out();
        if (!exited) exited.reset(int(syscall(SYS_pidfd_open, child.pid, 0)));
        if (exited) {
            pollfd pfd{exited.get(), POLLIN, 0};
            if (poll(&pfd, 1, ms) < 0 && errno != EINTR) throw_errno("poll");
        } else {
            usleep(useconds_t(sleep_us));  // kernels before 5.3 have no pidfd
        }
    }
}

}  // namespace pf
