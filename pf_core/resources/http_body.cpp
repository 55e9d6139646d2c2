#include "pf_core/resources/http_body.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "system/errors.h"

namespace pf::core {

BodyPipe::BodyPipe() {
    char tmpl[] = "/tmp/pinfold-http-XXXXXX";
    if (!mkdtemp(tmpl)) throw_errno("mkdtemp", tmpl);
    folder_ = tmpl;
    fifo_ = folder_ + "/body";
    try {
        dir_.reset(open(tmpl, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir_) throw_errno("open", folder_);
        if (mkfifoat(dir_.get(), "body", 0600) != 0) throw_errno("mkfifo", fifo_);
        read_end_.reset(openat(dir_.get(), "body", O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (!read_end_) throw_errno("open", fifo_);
        // A writer of our own: the read end sees no end of file before curl has written, and
        // curl's open never waits for a reader.
        keep_open_.reset(openat(dir_.get(), "body", O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        if (!keep_open_) throw_errno("open", fifo_);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw_errno("pipe2");
        stop_read_.reset(fds[0]);
        stop_write_.reset(fds[1]);
        reader_ = std::thread([this] { read_until_stopped(); });
    } catch (...) {
        if (dir_) unlinkat(dir_.get(), "body", 0);
        rmdir(folder_.c_str());
        throw;
    }
}

BodyPipe::~BodyPipe() {
    stop();
    unlinkat(dir_.get(), "body", 0);
    rmdir(folder_.c_str());
}

std::string BodyPipe::finish() {
    stop();
    return std::move(kept_);
}

void BodyPipe::stop() {
    if (!reader_.joinable()) return;
    ssize_t n;
    do n = write(stop_write_.get(), "x", 1);
    while (n < 0 && errno == EINTR);
    reader_.join();
}

// The reader's thread touches only descriptors and kept_, never the interpreter.
void BodyPipe::read_until_stopped() {
    char buf[65536];
    for (;;) {
        pollfd fds[2] = {{stop_read_.get(), POLLIN, 0}, {read_end_.get(), POLLIN, 0}};
        if (poll(fds, read_end_ ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        const bool stopping = fds[0].revents != 0;
        // Once curl has ended, what is left in the FIFO is read to the end.
        while (read_end_) {
            ssize_t n = read(read_end_.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            kept_.append(buf, std::min(size_t(n), kMaxBody - kept_.size()));
            if (kept_.size() == kMaxBody) read_end_.reset();  // curl's next write fails: the transfer stops
            if (!stopping) break;
        }
        if (stopping) return;
    }
}

}  // namespace pf::core
