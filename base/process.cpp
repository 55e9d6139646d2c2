#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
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

// Close every descriptor from 3 up except `keep` (async-signal-safe: runs between fork and exec).
void close_other_fds(int keep) {
#ifdef SYS_close_range
    if (keep > 3) {
        if (syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u) == 0 &&
            syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) == 0)
            return;
    } else if (keep == 3) {
        if (syscall(SYS_close_range, 4u, ~0u, 0u) == 0) return;
    }
#endif
    rlimit rl;
    long max_fd = (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) ? long(rl.rlim_cur) : 65536;
    for (long fd = 3; fd < max_fd; ++fd)
        if (fd != keep) close(int(fd));
}

// A caller started with 0-2 closed gets our pipes on those numbers: move them above 2 first, so
// dup2 neither overwrites one with another nor leaves a target marked close-on-exec.
bool move_above_stdio(int& fd) {
    if (fd < 0 || fd > 2) return true;
    fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    return fd >= 0;
}

[[noreturn]] void child_exec(const std::vector<char*>& argv, int in_fd, int out_fd, bool merge, int err_fd) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGXFSZ}) signal(sig, SIG_DFL);
    if (!move_above_stdio(err_fd)) _exit(127);
    if (!move_above_stdio(in_fd) || !move_above_stdio(out_fd)) goto fail;
    if (in_fd >= 0 && dup2(in_fd, 0) < 0) goto fail;
    if (out_fd >= 0) {
        if (dup2(out_fd, 1) < 0) goto fail;
        if (merge && dup2(out_fd, 2) < 0) goto fail;
    }
    close_other_fds(err_fd);
    execvp(argv[0], argv.data());
fail:
    int e = errno;
    (void)!write(err_fd, &e, sizeof e);
    _exit(127);
}

}  // namespace

Child spawn_child(const std::vector<std::string>& argv, StdinFrom in, StdoutTo out) {
    if (argv.empty()) throw ValueError("empty command");
    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);

    Child child;
    UniqueFd child_in, child_out, err_rd, err_wr;
    if (in == StdinFrom::Pipe) {
        make_pipe(child_in, child.in);
    } else if (in == StdinFrom::DevNull) {
        child_in.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!child_in) throw_errno("open", "/dev/null");
    }
    make_pipe(child.out, child_out);
    make_pipe(err_rd, err_wr);

    pid_t pid = fork();
    if (pid < 0) throw_errno("fork");
    if (pid == 0)
        child_exec(cargv, child_in.get(), child_out.get(), out == StdoutTo::PipeWithStderr, err_wr.get());

    err_wr.reset();
    child_in.reset();
    child_out.reset();
    int child_errno = 0;
    ssize_t n;
    do n = read(err_rd.get(), &child_errno, sizeof child_errno);
    while (n < 0 && errno == EINTR);
    if (n == sizeof child_errno) {
        wait_child(pid);
        throw SysError(child_errno, "exec", argv[0]);
    }
    child.pid = pid;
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

    // Output is closed; wait for the exit within what is left of the time-out.
    for (long sleep_us = 1000;; sleep_us = std::min(sleep_us * 2, 20000L)) {
        int status = 0;
        pid_t w = waitpid(child.pid, &status, WNOHANG);
        if (w == child.pid) {
            result.code = WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
            return result;
        }
        if (w < 0 && errno != EINTR) throw_errno("waitpid");
        if (remaining_ms() == 0) throw timed_out();
        usleep(useconds_t(sleep_us));
    }
}

}  // namespace pf
