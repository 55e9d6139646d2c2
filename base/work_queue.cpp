#include "base/work_queue.h"

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace pf {
namespace {

constexpr size_t kMaxWorkers = 8;
// Descriptors left to the rest of the process: the interpreter's, the entry each worker is
// changing, the folders waiting in a queue.
constexpr size_t kReservedFds = 64;
// Below this a worker would close and reopen folders so often that another one does not pay.
constexpr size_t kMinFdsEach = 48;

size_t cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return size_t(std::max(CPU_COUNT(&set), 1));
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? size_t(online) : 1;
}

size_t open_fds() {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return kReservedFds;
    size_t n = 0;
    while (readdir(d)) ++n;
    closedir(d);
    return n;
}

}  // namespace

WorkerPlan plan_workers() {
    struct rlimit rl;
    size_t limit = 1024;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) limit = rl.rlim_cur == RLIM_INFINITY ? size_t(1) << 20 : size_t(rl.rlim_cur);
    const size_t used = open_fds() + kReservedFds;
    const size_t spare = limit > used ? limit - used : 0;
    size_t workers = std::min(cores(), kMaxWorkers);
    while (workers > 1 && spare / workers < kMinFdsEach) --workers;
    return {workers, std::max<size_t>(spare / workers, 16)};
}

void run_workers(size_t n, const std::function<void(size_t)>& body, const std::function<void()>& stop_others) {
    std::mutex mu;
    std::exception_ptr first;
    auto guarded = [&](size_t i) {
        try {
            body(i);
        } catch (...) {
            bool is_first;
            {
                std::lock_guard<std::mutex> lock(mu);
                is_first = !first;
                if (is_first) first = std::current_exception();
            }
            if (is_first) stop_others();
        }
    };
    std::vector<std::thread> threads;
    for (size_t i = 1; i < n; ++i) {
        try {
            threads.emplace_back(guarded, i);
        } catch (const std::system_error&) {
            break;  // no more threads to be had: the ones running share the work
        }
    }
    guarded(0);
    for (auto& t : threads) t.join();
    if (first) std::rethrow_exception(first);
}

}  // namespace pf
