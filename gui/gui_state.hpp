#pragma once
// The application's shared state: one lock per member, each held only for the step that needs it
// and never across a broker call.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <optional>
#include <utility>

#include "core/broker.hpp"
#include "core/config.hpp"
#include "core/daily_loss_lock.hpp"
#include "core/state.hpp"
#include "gui/order_recorder.hpp"
#include "gui/session_life.hpp"
#include "gui/shell/fair_mutex.hpp"

namespace tallyvox::gui {

template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}

    // Runs `fn` on the value while the lock is held.
    template <class F>
    decltype(auto) with(F&& fn) {
        std::lock_guard guard(mutex_);
        return fn(value_);
    }
    T get() {
        std::lock_guard guard(mutex_);
        return value_;
    }
    void set(T value) {
        std::lock_guard guard(mutex_);
        value_ = std::move(value);
    }
    // Takes the value out, leaving a default-constructed one.
    T take() {
        std::lock_guard guard(mutex_);
        return std::exchange(value_, T{});
    }

private:
    FairMutex mutex_;
    T value_{};
};

// The daily-loss lock of the process (it outlives a connection, so reconnecting does not lift
// it), and whether the page was last told that it holds.
struct DailyLossLockState {
    std::optional<DailyLossLock> lock;
    bool shown = false;
};

// The broker link as the page was last told of it. While `down`, no order may go out: an order
// refused now is never kept to go out later.
struct LinkHealth {
    bool down = false;
    std::string reason;
};

struct GuiState {
    Guarded<bool> connected{false};
    Guarded<LinkHealth> link;
    // When data last came from the broker, in milliseconds since the Unix epoch; 0 before any.
    std::atomic<int64_t> last_data_ms{0};
    // The symbols the page shows quotes for now (its latest list); asked again after a reconnect.
    Guarded<std::set<std::string>> quote_symbols;
    // The symbols whose depth and whose trades the page follows now; asked again after a reconnect.
    Guarded<std::set<std::string>> depth_symbols;
    Guarded<std::set<std::string>> tape_symbols;
    // The current connection's life; ended (and replaced) by disconnect and by the next connect.
    Guarded<std::shared_ptr<SessionLife>> session;
    Guarded<std::optional<AppState>> app_state;
    Guarded<std::optional<Config>> config;
    Guarded<std::shared_ptr<BrokerHandle>> broker;
    // The session's order logger; dropping the last reference ends its writer.
    Guarded<std::shared_ptr<OrderRecorder>> order_logger;
    Guarded<DailyLossLockState> daily_loss_lock;

    explicit GuiState(std::optional<Config> loaded = std::nullopt) : config(std::move(loaded)) {}
};

}  // namespace tallyvox::gui
