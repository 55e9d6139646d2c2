/*
 * Holds one armed pause point, so a test can stop a walk at one moment of one named entry.
 */
#include "system/test_pause.h"

#include <unistd.h>

#include <atomic>
#include <string>

namespace pf {
namespace {

struct Pause {
    std::atomic<int> moment{-1};
    std::string name;
    int signal_fd = -1;
    int resume_fd = -1;
};
Pause armed;

}  // namespace

void test_pause_point(int moment, std::string_view name) {
    int expected = moment;
    if (armed.moment.load(std::memory_order_acquire) != moment || name != armed.name) return;
    // Only the thread whose exchange resets `moment` to -1 pauses, so the pause happens once even
    // when several walkers reach it.
    if (!armed.moment.compare_exchange_strong(expected, -1)) return;
    char byte = 'p';
    if (write(armed.signal_fd, &byte, 1) == 1) (void)!read(armed.resume_fd, &byte, 1);
}

}  // namespace pf

void pf_test_pause(const char* name, int moment, int signal_fd, int resume_fd) {
    using pf::armed;
    // Disarming before `name` is rewritten keeps walkers from matching a half-changed `name`.
    armed.moment.store(-1, std::memory_order_release);
    if (!name) return;
    armed.name = name;
    armed.signal_fd = signal_fd;
    armed.resume_fd = resume_fd;
    armed.moment.store(moment, std::memory_order_release);
}
