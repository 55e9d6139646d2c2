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
#include <utility>
#include <vector>

#include "system/cores.h"
namespace pf {
namespace {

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

// The soft open-file limit raised to the hard one for a pass, whose lock-downs keep a folder's
// descriptor for each folder of entries waiting for the web server's group. systemd leaves the
// soft one at 1024 for programs that still give descriptors to select() and the hard one high for
// the others to raise; the workers' descriptors never go to select().
void raise_open_file_limit() {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == rl.rlim_max) return;
    rl.rlim_cur = rl.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &rl);  // refused: the workers share the soft limit
}

WorkerPlan fresh_plan();

}  // namespace

// A group offers its bodies 1 .. n-1 as seats; a kept thread that wakes takes the next free one.
// Seats nobody took by the time body(0) returns are withdrawn: bodies share their work through a
// queue, so the caller never waits for a thread the scheduler has not run yet.
struct KeptWorkers::Pool {
    WorkerPlan plan;
    std::mutex mu;
    std::condition_variable start, finished;
    bool taken = false;  // a group holds the threads
    const std::function<void(size_t)>* job = nullptr;
    size_t seats = 0;      // bodies of the group: 0 .. seats-1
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

    // Offers body(1) .. body(n-1) to the kept threads; false when another group holds them or
    // there are too few.
    bool offer(size_t n, const std::function<void(size_t)>& body) {
        {
            std::lock_guard<std::mutex> lock(mu);
            if (taken || n > threads.size() + 1) return false;
            taken = true;
            job = &body;
            seats = n;
            next_seat = 1;
        }
        if (n > 2) start.notify_all();
        else start.notify_one();
        return true;
    }

    // Withdraws the seats not taken and waits for the others.
    void withdraw() {
        std::unique_lock<std::mutex> lock(mu);
        job = nullptr;
        finished.wait(lock, [&] { return running == 0; });
        taken = false;
    }
};

namespace {
std::atomic<KeptWorkers::Pool*> kept{nullptr};
}  // namespace

KeptWorkers::KeptWorkers() : pool_(std::make_unique<Pool>()) {
    raise_open_file_limit();
    pool_->plan = fresh_plan();
    Pool* pool = pool_.get();
    for (size_t i = 1; i < pool->plan.workers; ++i) {
        try {
            pool->threads.emplace_back([pool] { pool->serve(); });
        } catch (const std::system_error&) {
            break;
        }
    }
    kept.store(pool);
}

KeptWorkers::~KeptWorkers() {
    kept.store(nullptr);
    {
        std::lock_guard<std::mutex> lock(pool_->mu);
        pool_->quit = true;
    }
    pool_->start.notify_all();
    for (auto& t : pool_->threads) t.join();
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

// The helpers of one group: the kept pool's seats or threads of its own.
struct WorkerGroup::Helpers {
    KeptWorkers::Pool* pool = nullptr;
    std::vector<std::thread> threads;
};

WorkerGroup::WorkerGroup(size_t n, std::function<void(size_t)> body, std::function<void()> stop_others)
    : n_(n), body_(std::move(body)), stop_others_(std::move(stop_others)), guarded_([this](size_t i) { guarded(i); }) {}

WorkerGroup::~WorkerGroup() {
    join();
}

void WorkerGroup::guarded(size_t i) {
    try {
        body_(i);
    } catch (...) {
        bool is_first;
        {
            std::lock_guard<std::mutex> lock(mu_);
            is_first = !first_;
            if (is_first) first_ = std::current_exception();
        }
        if (is_first) stop_others_();
    }
}

void WorkerGroup::start_helpers() {
    if (helpers_ || n_ < 2) return;
    helpers_ = std::make_unique<Helpers>();
    KeptWorkers::Pool* pool = kept.load();
    if (pool && pool->offer(n_, guarded_)) {
        helpers_->pool = pool;
        return;
    }
    for (size_t i = 1; i < n_; ++i) {
        try {
            helpers_->threads.emplace_back(guarded_, i);
        } catch (const std::system_error&) {
            break;  // no more threads to be had: the ones running share the work
        }
    }
}

void WorkerGroup::join() {
    if (!helpers_) return;
    if (helpers_->pool) helpers_->pool->withdraw();
    for (auto& t : helpers_->threads) t.join();
    helpers_.reset();
}

void WorkerGroup::run() {
    guarded(0);
    join();
    if (first_) std::rethrow_exception(first_);
}

void run_workers(size_t n, std::function<void(size_t)> body, std::function<void()> stop_others) {
    WorkerGroup group(n, std::move(body), std::move(stop_others));
    group.start_helpers();
    group.run();
}

}  // namespace pf
