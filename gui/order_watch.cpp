/*
 * Turns changes in the broker's order and position lists into short notices for the page. The
 * after_ methods and check_bound gather notices in pending_; emit sends them later and empties it,
 * so nothing goes out while the state's lock is held. The in-flight orders and closing symbols
 * live in shared state, each reached through its own lock for one step at a time.
 */
#include "gui/order_watch.hpp"

#include "core/debug.hpp"
#include "gui/commands/order_sending.hpp"
#include "gui/commands/payloads.hpp"

namespace tallyvox::gui {

void OrderWatch::seed(const AppState& state) {
    // A new session's first list settles what was in flight when the last one ended.
    after_orders(state);
    fills_.seed(state.orders);
    ctx_.state->in_flight.with([](InFlightOrders& in_flight) { in_flight.positions_arrived(); });
}

void OrderWatch::after_orders(const AppState& state) {
    const auto now = ctx_.services.now();
    auto settled = ctx_.state->in_flight.with([&](InFlightOrders& in_flight) {
        return in_flight.settle(state.orders, state.current_account_id().value_or(""), true, now,
                                ctx_.services.unconfirmed_settle_after);
    });
    std::vector<std::string> ours;
    for (const auto& s : settled) {
        if (s.found && s.found->orderId) ours.push_back(*s.found->orderId);
        // An order that settles without having been unconfirmed gets no notice, because the trader
        // was not told to doubt it.
        if (!s.order.unconfirmed) continue;
        unconfirmed_changed_ = true;
        pending_.push_back({"settled", settlement_notice(s)});
    }
    auto fills = fills_.look(state.orders, ours);
    if (!fills.empty()) {
        ctx_.state->in_flight.with([&](InFlightOrders& in_flight) {
            for (const auto& f : fills) in_flight.note_fill(f.symbol, f.signed_quantity);
        });
    }
    for (auto& f : fills) pending_.push_back({"fill", std::move(f.text)});
}

void OrderWatch::after_positions(const AppState& state) {
    ctx_.state->in_flight.with([](InFlightOrders& in_flight) { in_flight.positions_arrived(); });
    ctx_.state->closing_symbols.with([&](std::set<std::string>& closing) {
        // A symbol waits here until its position is zero: 100, then 40, keeps it, and 0 gives one
        // notice. erase returns the next iterator, so the loop steps by hand in the other branch.
        for (auto it = closing.begin(); it != closing.end();) {
            if (position_of(state, *it) != 0) {
                ++it;
                continue;
            }
            // The text is built before the erase, which destroys the string `it` points to.
            pending_.push_back({"closed", "Closed " + *it});
            it = closing.erase(it);
        }
    });
}

void OrderWatch::check_bound() {
    const auto now = ctx_.services.now();
    bool settle_due = false;
    auto expired = ctx_.state->in_flight.with([&](InFlightOrders& in_flight) {
        auto out = in_flight.expire(now, ctx_.services.in_flight_bound);
        for (const auto& o : in_flight.orders()) {
            if (o.unconfirmed && now - o.unconfirmed_since >= ctx_.services.unconfirmed_settle_after) settle_due = true;
        }
        return out;
    });
    // Runs after the in-flight lock is released. With a settle wait of 10 s and a request just
    // made, a check 5 s later asks nothing and one at 10 s asks again.
    if (settle_due && ask_for_orders && now - last_asked_ >= ctx_.services.unconfirmed_settle_after &&
        !ctx_.state->link.get().down) {
        last_asked_ = now;
        ask_for_orders();
    }
    for (const auto& o : expired) {
        log_always("[order] UNCONFIRMED " + o.label() + ": not in the broker's list in time");
        pending_.push_back({"unconfirmed", o.label() + ": not confirmed by the broker yet; it may be live"});
        unconfirmed_changed_ = true;
    }
}

void OrderWatch::emit() {
    for (const auto& n : pending_) {
        log_always("[order] " + n.text);
        ctx_.host.emit("order-notice", "{\"kind\":" + text_json(n.kind) + ",\"text\":" + text_json(n.text) + "}");
    }
    pending_.clear();
    // One refresh covers however many orders changed since the last emit.
    if (unconfirmed_changed_) show_unconfirmed(ctx_);
    unconfirmed_changed_ = false;
}

}  // namespace tallyvox::gui
