/*
 * Passes values from many threads to one through a locked queue that both ends share. A sender
 * pushes and wakes the receiver, which sleeps until there is a value or the sender count reaches
 * zero. That count, raised and lowered as sender handles are made and dropped, is how the end of
 * the stream is detected. In the other direction a flag tells senders that the receiver has
 * closed, so their values are refused.
 */
#pragma once
// A multi-producer, single-consumer channel. When every Sender is gone the Receiver reports
// the disconnection once the queued values are drained.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tallyvox {

enum class RecvStatus { Value, Timeout, Disconnected };

template <class T>
class Channel {
    // Both ends hold this by shared_ptr, so either may be destroyed first. The mutex guards the
    // queue, the count and the flag.
    struct Shared {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<T> queue;
        int senders = 0;
        bool receiver_alive = true;
    };

public:
    class Receiver;

    class Sender {
    public:
        Sender() = default;
        explicit Sender(std::shared_ptr<Shared> s) : s_(std::move(s)) { attach(); }
        Sender(const Sender& o) : s_(o.s_) { attach(); }
        // The count stays as it was: the moved-from handle is left empty and its destructor then
        // subtracts nothing.
        Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
        // Taken by value, so the old channel leaves with `o`, whose destructor lowers that
        // channel's count.
        Sender& operator=(Sender o) noexcept { std::swap(s_, o.s_); return *this; }
        ~Sender() { reset(); }

        // False when the receiver is gone (the value is dropped).
        bool send(T value) {
            if (!s_) return false;
            {
                std::lock_guard lock(s_->mutex);
                if (!s_->receiver_alive) return false;
                s_->queue.push_back(std::move(value));
            }
            s_->ready.notify_one();
            return true;
        }
        bool receiver_alive() const {
            if (!s_) return false;
            std::lock_guard lock(s_->mutex);
            return s_->receiver_alive;
        }
        void reset() {
            if (!s_) return;
            {
                // Lowered under the mutex so that a receiver between its check and its sleep
                // cannot miss the last sender leaving.
                std::lock_guard lock(s_->mutex);
                --s_->senders;
            }
            s_->ready.notify_all();
            s_.reset();
        }

    private:
        void attach() {
            if (!s_) return;
            std::lock_guard lock(s_->mutex);
            ++s_->senders;
        }
        std::shared_ptr<Shared> s_;
    };

    class Receiver {
    public:
        Receiver() = default;
        explicit Receiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& o) noexcept {
            close();
            s_ = std::move(o.s_);
            return *this;
        }
        ~Receiver() { close(); }

        // Waits up to `timeout` for a value.
        RecvStatus recv_for(std::chrono::milliseconds timeout, T& out) {
            if (!s_) return RecvStatus::Disconnected;
            std::unique_lock lock(s_->mutex);
            s_->ready.wait_for(lock, timeout, [&] { return !s_->queue.empty() || s_->senders == 0; });
            // The queue is looked at before the count, so values sent before the last sender left
            // still come out ahead of Disconnected.
            if (!s_->queue.empty()) {
                out = std::move(s_->queue.front());
                s_->queue.pop_front();
                return RecvStatus::Value;
            }
            return s_->senders == 0 ? RecvStatus::Disconnected : RecvStatus::Timeout;
        }
        // Waits for a value; nothing when every sender is gone.
        std::optional<T> recv() {
            if (!s_) return std::nullopt;
            std::unique_lock lock(s_->mutex);
            s_->ready.wait(lock, [&] { return !s_->queue.empty() || s_->senders == 0; });
            if (s_->queue.empty()) return std::nullopt;
            T v = std::move(s_->queue.front());
            s_->queue.pop_front();
            return v;
        }
        std::optional<T> try_recv() {
            if (!s_) return std::nullopt;
            std::lock_guard lock(s_->mutex);
            if (s_->queue.empty()) return std::nullopt;
            T v = std::move(s_->queue.front());
            s_->queue.pop_front();
            return v;
        }
        void close() {
            if (!s_) return;
            std::lock_guard lock(s_->mutex);
            s_->receiver_alive = false;
            s_->queue.clear();
        }

    private:
        std::shared_ptr<Shared> s_;
    };

    static std::pair<Sender, Receiver> make() {
        auto s = std::make_shared<Shared>();
        // The count is 1 here: Sender(s) adds one, and moving it into the pair adds none.
        return {Sender(s), Receiver(s)};
    }
};

template <class T>
using Sender = typename Channel<T>::Sender;
template <class T>
using Receiver = typename Channel<T>::Receiver;

}  // namespace tallyvox
