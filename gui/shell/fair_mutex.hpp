#pragma once
// A mutex that grants the lock in arrival order (a ticket lock).
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tallyvox::gui {

class FairMutex {
public:
    void lock() {
        std::unique_lock guard(mutex_);
        const uint64_t ticket = next_++;
        turn_.wait(guard, [&] { return serving_ == ticket; });
    }
    void unlock() {
        {
            std::lock_guard guard(mutex_);
            ++serving_;
        }
        turn_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable turn_;
    uint64_t next_ = 0;
    uint64_t serving_ = 0;
};

}  // namespace tallyvox::gui
