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
#include "core/exposure.hpp"
#include "core/state.hpp"
#include "core/unloaded_config.hpp"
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
    // Set while a reconnect could not return to the account the trader was on: the link is up,
    // but on another account, so orders stay refused until this one is selected again.
    std::string held_account;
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
    // The life of a connect still logging in; a disconnect ends it, and the connect then closes
    // what its login opened instead of putting it in place.
    Guarded<std::shared_ptr<SessionLife>> connecting;
    Guarded<std::optional<AppState>> app_state;
    Guarded<std::optional<Config>> config;
    // A config.toml that failed to load, kept until it loads or the trader replaces it. Taken
    // only while `config` is held (config before unloaded_config).
    Guarded<std::optional<UnloadedConfig>> unloaded_config;
    Guarded<std::shared_ptr<BrokerHandle>> broker;
    // The session's order logger; dropping the last reference ends its writer.
    Guarded<std::shared_ptr<OrderRecorder>> order_logger;
    Guarded<DailyLossLockState> daily_loss_lock;
    // Held through an account switch and the state following it, so that the trader's switch
    // and the retried return after a reconnect never cross: the broker's account is always the
    // one the last of them chose.
    std::mutex account_switch;
    // The orders sent and not yet found in the broker's list. Taken after app_state when both are.
    Guarded<InFlightOrders> in_flight;
    // Held from an order's check until it is in flight, so that two quick key presses each see
    // the other's order; never across a broker call.
    std::mutex order_gate;
    // The symbols a close went out for: "Closed {symbol}" is said once the position is flat.
    Guarded<std::set<std::string>> closing_symbols;

    explicit GuiState(std::optional<Config> loaded = std::nullopt, std::optional<UnloadedConfig> unloaded = std::nullopt)
        : config(std::move(loaded)), unloaded_config(std::move(unloaded)) {}
};

}  // namespace tallyvox::gui
