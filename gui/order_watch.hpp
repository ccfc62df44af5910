#pragma once
// What the trader is told as the broker's lists move: each fill, the fate of an order that was
// unconfirmed, a close that left the position flat, and a sent order the broker has not shown in
// time ("order-notice" events, and "unconfirmed-orders" for the orders table).
#include <functional>
#include <string>
#include <vector>

#include "core/order_notices.hpp"
#include "core/state.hpp"
#include "gui/commands/command_context.hpp"

namespace tallyvox::gui {

struct OrderNotice {
    std::string kind;  // "fill", "settled", "closed", "unconfirmed"
    std::string text;
};

class OrderWatch {
public:
    explicit OrderWatch(CommandContext& ctx) : ctx_(ctx) {}

    // The session's orders as they stand when the watch starts: nothing in them is news.
    void seed(const AppState& state);
    // After an event was applied, under the state's lock: what it tells the trader.
    void after_orders(const AppState& state);
    void after_positions(const AppState& state);
    // Orders sent longer ago than the bound and still not in the broker's list become unconfirmed;
    // while any has been unconfirmed long enough to be settled, the broker's list is asked for
    // through `ask_for_orders`, at most once per settle wait.
    void check_bound();
    std::function<void()> ask_for_orders;
    // Emits what was gathered; outside the state's lock.
    void emit();

private:
    CommandContext& ctx_;
    FillWatch fills_;
    std::vector<OrderNotice> pending_;
    bool unconfirmed_changed_ = false;
    TradingClock::time_point last_asked_{};
};

}  // namespace tallyvox::gui
