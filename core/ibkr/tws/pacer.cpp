/*
 * Holds the calling thread until its messages fit the rate: wait_turn queues callers under mutex_,
 * asks full() for a free slot and records each send in sent_. Orders skip the ticket queue, and
 * ticket holders stand back while one waits.
 */
#include "core/ibkr/tws/pacer.hpp"

namespace tallyvox::ibkr::tws {

Pacer::Pacer(int per_second, std::chrono::milliseconds window) : per_second_(per_second), window_(window) {}

// Two limits apply: at 50 per 1000 ms, a send needs 20 ms since the last one and fewer than 50
// sends in the window. frees_at is set only on true.
bool Pacer::full(Clock::time_point& frees_at) {
    const auto now = Clock::now();
    while (!sent_.empty() && now - sent_.front() >= window_) sent_.pop_front();
    // Evenly spaced, not in bursts: TWS counts messages as it reads them, and a burst read late
    // lands in the same second as the next one.
    const auto spacing = std::chrono::duration_cast<Clock::duration>(window_) / per_second_;
    if (!sent_.empty() && now - sent_.back() < spacing) {
        frees_at = sent_.back() + spacing;
        return true;
    }
    if (static_cast<int>(sent_.size()) < per_second_) return false;
    frees_at = sent_.front() + window_;
    return true;
}

void Pacer::wait_turn(Priority priority, int count) {
    // Also keeps full() from dividing by zero.
    if (per_second_ <= 0) return;
    std::unique_lock lock(mutex_);
    const bool order = priority == Priority::Order;
    const uint64_t ticket = order ? 0 : next_ticket_++;
    if (order) ++orders_waiting_;
    for (int sent = 0; sent < count;) {
        if (open_) break;
        Clock::time_point frees_at;
        const bool my_turn = order || (ticket == serving_ && orders_waiting_ == 0);
        if (!my_turn) {
            changed_.wait(lock);
            continue;
        }
        if (full(frees_at)) {
            changed_.wait_until(lock, frees_at);
            continue;
        }
        sent_.push_back(Clock::now());
        ++sent;
    }
    // Moves on only after all `count` messages, so no other ticket gets in between.
    if (order) --orders_waiting_; else ++serving_;
    lock.unlock();
    changed_.notify_all();
}

void Pacer::open_all() {
    {
        std::lock_guard lock(mutex_);
        open_ = true;
    }
    changed_.notify_all();
}

}  // namespace tallyvox::ibkr::tws
