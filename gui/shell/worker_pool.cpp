/*
 * Runs submitted jobs on detached threads that are started on demand and retire after idling.
 * Submitters and workers meet in one mutex-guarded state, which every worker co-owns, so it
 * outlives the pool object. Destruction only signals closing and does not wait for running jobs.
 */
#include "gui/shell/worker_pool.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace tallyvox::gui {

struct WorkerPool::Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    size_t idle = 0;
    size_t keep_idle = 1;
    std::chrono::milliseconds idle_timeout{30000};
    bool closing = false;
};

WorkerPool::WorkerPool(size_t keep_idle, std::chrono::milliseconds idle_timeout) : shared_(std::make_shared<Shared>()) {
    shared_->keep_idle = keep_idle;
    shared_->idle_timeout = idle_timeout;
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->closing = true;
    }
    shared_->wake.notify_all();
}

void WorkerPool::submit(std::function<void()> job) {
    bool spawn = false;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->jobs.push_back(std::move(job));
        // A notified worker stays counted in idle until it retakes the mutex, so the queue length
        // matters: with one idle worker, a second quick job compares 1 with 2 and spawns.
        if (shared_->idle >= shared_->jobs.size()) {
            shared_->wake.notify_one();
        } else {
            spawn = true;
        }
    }
    if (!spawn) return;
    try {
        std::thread(work, shared_).detach();
    } catch (const std::system_error& e) {
        // A thread that cannot be spawned ends the process.
        std::fprintf(stderr, "[gui] cannot spawn worker thread: %s\n", e.what());
        std::abort();
    }
}

void WorkerPool::work(std::shared_ptr<Shared> shared) {
    std::unique_lock lock(shared->mutex);
    for (;;) {
        if (!shared->jobs.empty()) {
            auto job = std::move(shared->jobs.front());
            shared->jobs.pop_front();
            // Unlocked so that jobs run in parallel and may submit more.
            lock.unlock();
            job();
            lock.lock();
            continue;
        }
        // Checked only once the queue is empty, so closing still drains queued jobs.
        if (shared->closing) return;
        ++shared->idle;
        bool woke = shared->wake.wait_for(lock, shared->idle_timeout,
                                          [&] { return !shared->jobs.empty() || shared->closing; });
        --shared->idle;
        // The count now excludes this worker: with keep_idle 2 and three idle, one leaves and two
        // stay.
        if (!woke && shared->idle >= shared->keep_idle) return;
    }
}

}  // namespace tallyvox::gui
