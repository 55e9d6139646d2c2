#pragma once
// Root's work spread over the machine's cores: the one plan of how many workers may run, a group
// that runs them and brings the first error back to the caller, and the queue they share.
// Workers never touch the interpreter; the caller releases its lock around the whole group.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

namespace pf {

struct WorkerPlan {
    size_t workers;   // 1 or more
    size_t fds_each;  // descriptors each worker may hold open at once
};

// The one cap of every group of workers: at most eight, whatever the machine. Eight-fold, a walk
// or a deflate is already well ahead of the find or gzip run it stands for, and on a large server
// the websites' own PHP needs the other cores more than the panel's work does.
constexpr size_t kMaxWorkers = 8;

// The one plan for every group of workers (the walks of lock-down and restore, the snapshot's
// deflate): one worker per core this process may run on, at most kMaxWorkers, and fewer when the
// descriptor limit could not hold what each one keeps open (a walk that runs out of descriptors
// would skip entries, which no speed is worth).
WorkerPlan plan_workers();

// Runs body(0) on the calling thread and body(1) .. body(n-1) on worker threads: the kept ones
// while a KeptWorkers lives and is free, else threads started for the group. The helpers start
// only when start_helpers() is called (run_workers calls it at once), so work that turns out
// small costs no thread at all. A thread that cannot be started is left out: bodies share their
// work through a queue, so fewer of them still do all of it. The group keeps its own copies of
// `body` and `stop_others`, so a temporary given to it lives as long as the group.
class WorkerGroup {
public:
    WorkerGroup(size_t n, std::function<void(size_t)> body, std::function<void()> stop_others);
    ~WorkerGroup();
    WorkerGroup(const WorkerGroup&) = delete;
    WorkerGroup& operator=(const WorkerGroup&) = delete;

    // Offers body(1) .. body(n-1) to the workers; later calls do nothing. Only from the thread
    // that runs body(0).
    void start_helpers();
    // body(0) here, then waits for the helpers. The first exception any body threw is thrown
    // again, after `stop_others` was called once so that the rest end soon.
    void run();

private:
    void guarded(size_t i);
    void join();

    const size_t n_;
    const std::function<void(size_t)> body_;
    const std::function<void()> stop_others_;
    const std::function<void(size_t)> guarded_;
    std::mutex mu_;
    std::exception_ptr first_;
    struct Helpers;
    std::unique_ptr<Helpers> helpers_;
};

// A WorkerGroup whose helpers start at once.
void run_workers(size_t n, std::function<void(size_t)> body, std::function<void()> stop_others);

// Worker threads kept for a run of many small walks (one reconcile pass over many websites): while
// one lives, plan_workers answers the plan made when it was made, without looking at the process's
// descriptors again, and worker groups hand their bodies to these threads instead of starting new
// ones. A second group at the same time starts threads of its own, as without it. It first raises
// the soft open-file limit to the hard one: a pass's lock-downs may keep many folders open.
class KeptWorkers {
public:
    KeptWorkers();
    ~KeptWorkers();
    KeptWorkers(const KeptWorkers&) = delete;
    KeptWorkers& operator=(const KeptWorkers&) = delete;

    struct Pool;

private:
    std::unique_ptr<Pool> pool_;
};

// A bounded queue of work items. Producers never wait: try_push fails when the queue is full and
// the producer does the item itself. Every popped item is followed by done().
template <class T>
class WorkQueue {
public:
    explicit WorkQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    // Moves from `item` only when it was queued.
    bool try_push(T& item) {
        std::lock_guard<std::mutex> lock(mu_);
        if (aborted_ || items_.size() >= capacity_) return false;
        items_.push_back(std::move(item));
        changed_.notify_one();
        return true;
    }

    // Waits for an item. False when the queue was aborted, or when it is closed, empty and no
    // popped item is still being worked on (that one might queue more).
    bool pop(T& item) {
        std::unique_lock<std::mutex> lock(mu_);
        changed_.wait(lock, [&] { return aborted_ || !items_.empty() || (closed_ && busy_ == 0); });
        return take(item);
    }

    // An item if one is waiting, without waiting.
    bool try_pop(T& item) {
        std::lock_guard<std::mutex> lock(mu_);
        return !items_.empty() && take(item);
    }

    void done() {
        std::lock_guard<std::mutex> lock(mu_);
        if (--busy_ == 0) changed_.notify_all();
    }

    // Waits until nothing is queued and nothing popped is being worked on.
    void wait_idle() {
        std::unique_lock<std::mutex> lock(mu_);
        changed_.wait(lock, [&] { return aborted_ || (items_.empty() && busy_ == 0); });
    }

    // No item will come from outside the workers any more.
    void close() {
        std::lock_guard<std::mutex> lock(mu_);
        closed_ = true;
        changed_.notify_all();
    }

    // Drop what is queued and wake everyone: the work has failed.
    void abort() {
        std::lock_guard<std::mutex> lock(mu_);
        aborted_.store(true);
        items_.clear();
        changed_.notify_all();
    }

    bool aborted() const { return aborted_.load(std::memory_order_relaxed); }

private:
    bool take(T& item) {
        if (aborted_ || items_.empty()) return false;
        item = std::move(items_.front());
        items_.pop_front();
        ++busy_;
        return true;
    }

    const size_t capacity_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::deque<T> items_;
    size_t busy_ = 0;
    bool closed_ = false;
    std::atomic<bool> aborted_{false};
};

// Calls queue.done() for an item popped from it, however the work on it ends.
template <class T>
class ItemDone {
public:
    explicit ItemDone(WorkQueue<T>& queue) : queue_(queue) {}
    ~ItemDone() { queue_.done(); }
    ItemDone(const ItemDone&) = delete;
    ItemDone& operator=(const ItemDone&) = delete;

private:
    WorkQueue<T>& queue_;
};

}  // namespace pf
