#pragma once
// A pool of worker threads that grows on demand: a job never waits for another job to finish.
// Idle workers beyond `keep_idle` leave after `idle_timeout`.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace tallyvox::gui {

class WorkerPool {
public:
    explicit WorkerPool(size_t keep_idle = 1, std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
    // Workers are detached: the pool's queue outlives the pool object while a worker runs.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void submit(std::function<void()> job);

private:
    struct Shared;
    static void work(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
};

}  // namespace tallyvox::gui
