#include "system/work_queue.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "system/cores.h"
namespace pf {
namespace {

constexpr size_t kMaxWorkers = 8;
// Descriptors left to the rest of the process: the interpreter's, the entry each worker is
// changing, the folders waiting in a queue.
constexpr size_t kReservedFds = 64;
// Below this a worker would close and reopen folders so often that another one does not pay.
constexpr size_t kMinFdsEach = 48;

size_t open_fds() {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return kReservedFds;
    size_t n = 0;
    while (readdir(d)) ++n;
    closedir(d);
    return n;
}

WorkerPlan fresh_plan();

}  // namespace

// A run offers its bodies 1 .. n-1 as seats; a kept thread that wakes takes the next free one.
// Seats nobody took by the time body(0) returns are withdrawn: bodies share their work through a
// queue, so the caller never waits for a thread the scheduler has not run yet.
struct KeptWorkers::Pool {
    WorkerPlan plan;
    std::mutex caller;  // one run at a time
    std::mutex mu;
    std::condition_variable start, finished;
    const std::function<void(size_t)>* job = nullptr;
    size_t seats = 0;      // bodies of the run: 0 .. seats-1
    size_t next_seat = 0;  // the next one a kept thread may take
    size_t running = 0;    // seats taken and not yet done
    bool quit = false;
    std::vector<std::thread> threads;

    void serve() {
        std::unique_lock<std::mutex> lock(mu);
        for (;;) {
            start.wait(lock, [&] { return quit || (job && next_seat < seats); });
            if (quit) return;
            const size_t i = next_seat++;
            const auto* body = job;
            ++running;
            lock.unlock();
            (*body)(i);
            lock.lock();
            if (--running == 0) finished.notify_all();
        }
    }

    // Runs body(0) here and offers body(1) .. body(n-1) to the kept threads; false when another
    // run holds them or there are too few.
    bool run(size_t n, const std::function<void(size_t)>& body) {
        std::unique_lock<std::mutex> mine(caller, std::try_to_lock);
        if (!mine || n > threads.size() + 1) return false;
        {
            std::lock_guard<std::mutex> lock(mu);
            job = &body;
            seats = n;
            next_seat = 1;
        }
        start.notify_all();
        body(0);
        std::unique_lock<std::mutex> lock(mu);
        job = nullptr;
        finished.wait(lock, [&] { return running == 0; });
        return true;
    }
};

namespace {
std::atomic<KeptWorkers::Pool*> kept{nullptr};
}  // namespace

KeptWorkers::KeptWorkers() : pool_(new Pool) {
    pool_->plan = fresh_plan();
    for (size_t i = 1; i < pool_->plan.workers; ++i) {
        try {
            pool_->threads.emplace_back([this] { pool_->serve(); });
        } catch (const std::system_error&) {
            break;
        }
    }
    kept.store(pool_);
}

KeptWorkers::~KeptWorkers() {
    kept.store(nullptr);
    {
        std::lock_guard<std::mutex> lock(pool_->mu);
        pool_->quit = true;
    }
    pool_->start.notify_all();
    for (auto& t : pool_->threads) t.join();
    delete pool_;
}

WorkerPlan plan_workers() {
    if (KeptWorkers::Pool* pool = kept.load()) return pool->plan;
    return fresh_plan();
}

namespace {

WorkerPlan fresh_plan() {
    struct rlimit rl;
    size_t limit = 1024;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) limit = rl.rlim_cur == RLIM_INFINITY ? size_t(1) << 20 : size_t(rl.rlim_cur);
    const size_t used = open_fds() + kReservedFds;
    const size_t spare = limit > used ? limit - used : 0;
    size_t workers = std::min(count_cores(), kMaxWorkers);
    while (workers > 1 && spare / workers < kMinFdsEach) --workers;
    return {workers, std::max<size_t>(spare / workers, 16)};
}

}  // namespace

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
    KeptWorkers::Pool* pool = kept.load();
    if (pool && pool->run(n, guarded)) {
        if (first) std::rethrow_exception(first);
        return;
    }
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
