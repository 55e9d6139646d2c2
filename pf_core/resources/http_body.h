#pragma once
// The body of one HTTP answer, which curl writes into a FIFO of a private folder while root
// reads it: only the first kMaxBody bytes are kept, so neither memory nor disk grows with the
// answer. Once they are in, the read end is closed and curl stops the transfer (it reports a
// write error, yet still prints the status code of the answer).
#include <cstddef>
#include <string>
#include <thread>

#include "system/unique_fd.h"

namespace pf::core {

constexpr size_t kMaxBody = 1 << 20;

class BodyPipe {
public:
    BodyPipe();
    ~BodyPipe();
    BodyPipe(const BodyPipe&) = delete;
    BodyPipe& operator=(const BodyPipe&) = delete;

    // Where curl writes the body.
    const std::string& path() const { return fifo_; }
    // Once curl has ended: the first kMaxBody bytes of what it wrote.
    std::string finish();

private:
    void read_until_stopped();
    void stop();

    std::string folder_, fifo_;
    UniqueFd dir_, read_end_, keep_open_, stop_read_, stop_write_;
    std::string kept_;
    std::thread reader_;
};

}  // namespace pf::core
