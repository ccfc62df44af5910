#pragma once
// TWS takes at most 50 messages a second from a client; above that it answers 100 and then
// drops the connection. Every outgoing message waits its turn here, evenly spaced at most
// `per_second` a second, in the order they asked, with orders ahead of everything else: an order
// never waits behind quote requests.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace tallyvox::ibkr::tws {

class Pacer {
public:
    enum class Priority { Order, Other };

    // `per_second` of 0 or less lets everything through at once.
    explicit Pacer(int per_second, std::chrono::milliseconds window = std::chrono::seconds(1));
    // Blocks until `count` messages may go, and counts them as gone.
    void wait_turn(Priority priority, int count = 1);
    // Lets every waiter through: the connection is closing.
    void open_all();

private:
    using Clock = std::chrono::steady_clock;
    // The wait until a slot frees, or none when one is free now; mutex_ held.
    bool full(Clock::time_point& frees_at);

    const int per_second_;
    const std::chrono::milliseconds window_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Clock::time_point> sent_;  // within the last window
    int orders_waiting_ = 0;
    uint64_t next_ticket_ = 0, serving_ = 0;  // the others go in the order they asked
    bool open_ = false;
};

}  // namespace tallyvox::ibkr::tws
