#pragma once
// One broker connection's life, from connect to disconnect. The tasks of a connection hold its
// life and stop once it has ended, so nothing of an old connection reaches a newer one's state.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tallyvox::gui {

class SessionLife {
public:
    void end() {
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
    }
    bool ended() const { return ended_; }
    // Waits up to `limit`, and less once the life ends; true when it has ended.
    bool wait_for_end(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return ended_.load(); });
    }

private:
    std::atomic<bool> ended_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
};

}  // namespace tallyvox::gui
