#include "system/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "system/errors.h"
#include "system/unique_fd.h"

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

// What the child needs between clone and exec; it shares our memory until the exec.
struct ChildSetup {
    char* const* argv;
    int in_fd;   // dup'ed onto 0
    int out_fd;  // dup'ed onto 1 and 2
    volatile int error;  // the child's errno when the program could not be started
};

constexpr size_t kChildStack = 128 * 1024;

// Runs on its own stack in our address space with every signal blocked. A handler of the
// caller must never run here, so each signal that has one goes back to its default before the
// mask is emptied; SIGPIPE and SIGXFSZ, which the interpreter ignores, go back too.
int child_main(void* arg) {
    auto* c = static_cast<ChildSetup*>(arg);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        struct sigaction sa;
        if (sig == SIGPIPE || sig == SIGXFSZ ||
            (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler != SIG_IGN && sa.sa_handler != SIG_DFL))
            sigaction(sig, &dfl, nullptr);
    }
    if (dup2(c->in_fd, 0) < 0 || dup2(c->out_fd, 1) < 0 || dup2(c->out_fd, 2) < 0) {
        c->error = errno;
        _exit(127);
    }
    // Descriptors the caller left inheritable must not reach the program either.
    if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
        rlimit rl;
        long max_fd = (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) ? long(rl.rlim_cur) : 65536;
        for (long fd = 3; fd < max_fd; ++fd) close(int(fd));
    }
    // What a program creates (useradd, pure-pw's database) gets the modes of the usual umask,
    // whatever the caller's: a umask of 000 must not leave files of root's writable to all.
    umask(022);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvp(c->argv[0], c->argv);
    c->error = errno;
    _exit(127);
}

struct Child {
    pid_t pid = -1;
    UniqueFd in;   // write end of the child's standard input, when piped
    UniqueFd out;  // read end of the child's standard output and error, merged
};

// Wait for the child and return its exit status, or minus the signal that ended it.
int wait_child(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw_errno("waitpid");
    }
    return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

// Start argv[0] (looked up in PATH) with fresh signal dispositions and no descriptor of ours
// beyond 0-2; standard input is a pipe or /dev/null. A program that cannot be started throws
// SysError naming argv[0], as the interpreter's subprocess does, and nothing is left running.
// Starting a program costs the same whatever memory the panel holds (clone_vfork).
Child spawn_child(const std::vector<std::string>& argv, bool pipe_stdin) {
    if (argv.empty()) throw ValueError("empty command");
    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);

    Child child;
    UniqueFd child_in, child_out;
    if (pipe_stdin) {
        make_pipe(child_in, child.in);
    } else {
        child_in.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!child_in) throw_errno("open", "/dev/null");
    }
    make_pipe(child.out, child_out);
    move_above_stdio(child_in);
    move_above_stdio(child_out);

    ChildSetup setup{cargv.data(), child_in.get(), child_out.get(), 0};
    const pid_t pid = clone_vfork(child_main, &setup);
    if (pid < 0) throw SysError(-pid, "clone");
    if (setup.error != 0) {
        wait_child(pid);
        throw SysError(setup.error, "exec", argv[0]);
    }
    child.pid = pid;
    return child;
}

}  // namespace

pid_t clone_vfork(int (*child)(void*), void* arg) {
    void* stack = mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return -errno;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = clone(child, static_cast<char*>(stack) + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD, arg);
    const int clone_errno = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    munmap(stack, kChildStack);
    return pid < 0 ? -clone_errno : pid;
}

CommandOutput run_command(const std::vector<std::string>& argv, const std::optional<std::string>& input,
                          std::optional<double> timeout) {
    const double start = monotonic_now();
    Child child = spawn_child(argv, input.has_value());

    auto timed_out = [&]() -> CommandTimeout {
        kill(child.pid, SIGKILL);
        wait_child(child.pid);
        return CommandTimeout();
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
