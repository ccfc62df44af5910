/*
 * Tracks orders from sending until the broker's list shows them, and adds them to positions and
 * working orders to give a symbol's exposure. An order enters through add, may get its id from
 * answered or become unconfirmed, and leaves through refused or settle. Matching goes by id when
 * there is one, else by symbol, side and quantity, which is why add records the look-alikes
 * already listed. The sums do not compare in-flight with listed orders, so a new orders list has
 * to go through settle or an order counts twice.
 */
#include "core/exposure.hpp"

#include <algorithm>
#include <cmath>

#include "core/amount_text.hpp"
#include "core/state.hpp"

namespace tallyvox {
namespace {

// NaN and infinity become 0, so one bad number cannot spoil a sum.
double finite_or_zero(std::optional<double> v) { return v && std::isfinite(*v) ? *v : 0.0; }

// The tolerance is relative above 1 and absolute below: 1e-6 for 1000 shares, 1e-9 for half a
// share.
bool same_quantity(double a, double b) { return std::fabs(a - b) < 1e-9 * std::max(1.0, std::fabs(a)); }

// An order without a side matches neither side.
bool side_is(const Order& o, bool buy) { return o.side && *o.side == (buy ? Side::Buy : Side::Sell); }

// The order's whole quantity as sent.
double whole_quantity(const Order& o) {
    // A quantity that is present but not finite gives 0; the legs are read only when it is absent.
    if (o.quantity) return std::fabs(finite_or_zero(o.quantity));
    if (o.legs && !o.legs->empty()) return std::fabs(finite_or_zero(o.legs->front().quantity));
    return 0;
}

bool listed(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The broker's order that is this in-flight one: by the id the answer named, else by symbol, side
// and quantity among the orders that were not there when it was sent and no other took.
const Order* find_in(const std::vector<Order>& orders, const InFlightOrder& f, const std::vector<std::string>& taken) {
    if (f.order_id) {
        for (const Order& o : orders) {
            if (o.orderId == f.order_id) return &o;
        }
        // A known id is decisive: falling back to a look-alike here could settle this order with
        // someone else's record.
        return nullptr;
    }
    for (const Order& o : orders) {
        if (o.instrument != f.symbol || !side_is(o, f.buy) || !same_quantity(whole_quantity(o), f.quantity)) continue;
        const std::string id = o.orderId.value_or("");
        // An order without an id cannot be told from the known or taken ones, so it is never
        // matched by its looks.
        if (id.empty() || listed(f.known_ids, id) || listed(taken, id)) continue;
        return &o;
    }
    return nullptr;
}

}  // namespace

std::string InFlightOrder::label() const { return symbol + (buy ? " BUY " : " SELL ") + grouped_quantity(quantity); }

uint64_t InFlightOrders::add(InFlightOrder order, const std::vector<Order>& orders) {
    order.number = ++last_number_;
    // The caller's own number and ids are overwritten; the list must be the one from before
    // sending, or the new order would be excluded from its own match.
    order.known_ids.clear();
    for (const Order& o : orders) {
        if (o.instrument == order.symbol && side_is(o, order.buy) && same_quantity(whole_quantity(o), order.quantity) &&
            o.orderId) {
            order.known_ids.push_back(*o.orderId);
        }
    }
    orders_.push_back(std::move(order));
    return last_number_;
}

void InFlightOrders::answered(uint64_t number, std::optional<std::string> order_id) {
    for (auto& o : orders_) {
        // An empty id is ignored, which leaves the order to be matched by its looks.
        if (o.number == number && order_id && !order_id->empty()) o.order_id = std::move(order_id);
    }
}

void InFlightOrders::refused(uint64_t number) {
    std::erase_if(orders_, [&](const InFlightOrder& o) { return o.number == number; });
}

void InFlightOrders::unconfirm(uint64_t number, TradingClock::time_point now) {
    for (auto& o : orders_) {
        // The first time is kept, so repeated calls do not push back the settle_after wait.
        if (o.number == number && !o.unconfirmed) {
            o.unconfirmed = true;
            o.unconfirmed_since = now;
        }
    }
}

std::vector<InFlightOrder> InFlightOrders::expire(TradingClock::time_point now, TradingClock::duration bound) {
    std::vector<InFlightOrder> out;
    for (auto& o : orders_) {
        // Orders already unconfirmed are skipped, so each is answered here at most once.
        if (o.unconfirmed || now - o.sent < bound) continue;
        o.unconfirmed = true;
        o.unconfirmed_since = now;
        out.push_back(o);
    }
    return out;
}

std::vector<Settlement> InFlightOrders::settle(const std::vector<Order>& orders, const std::string& account,
                                               bool complete, TradingClock::time_point now,
                                               TradingClock::duration settle_after) {
    std::vector<Settlement> out;
    // Two equal orders of 100 sent in a row must not both settle on one broker record: the first
    // takes its id, the second needs another.
    std::vector<std::string> taken;
    std::erase_if(orders_, [&](const InFlightOrder& f) {
        // Another account's list says nothing about this order; an empty account on either side
        // does not exclude it.
        if (!f.account.empty() && !account.empty() && f.account != account) return false;
        if (const Order* found = find_in(orders, f, taken)) {
            if (found->orderId) taken.push_back(*found->orderId);
            out.push_back({f, *found});
            return true;
        }
        // Absence proves something only in a complete list, and only after the wait, as the broker
        // may list an order late.
        if (complete && f.unconfirmed && now - f.unconfirmed_since >= settle_after) {
            out.push_back({f, std::nullopt});
            return true;
        }
        return false;
    });
    return out;
}

void InFlightOrders::note_fill(const std::string& symbol, double signed_quantity) {
    for (auto& [s, q] : unposted_) {
        if (s == symbol) {
            // Fills add up with their signs: +100 and -40 leave 60 not yet in the positions list.
            q += signed_quantity;
            return;
        }
    }
    unposted_.emplace_back(symbol, signed_quantity);
}

double InFlightOrders::unposted(const std::string& symbol) const {
    for (const auto& [s, q] : unposted_) {
        if (s == symbol) return q;
    }
    return 0;
}

bool InFlightOrders::any_unconfirmed() const {
    return std::any_of(orders_.begin(), orders_.end(), [](const InFlightOrder& o) { return o.unconfirmed; });
}

double SymbolExposure::closable(bool buy) const {
    const double held = buy ? -position : position;  // what an order on this side closes
    // Long 100 with 40 pending to sell leaves 60 to sell; a buy closes nothing there, as held is
    // -100, and gives 0.
    return std::max(0.0, held - pending(buy));
}

bool is_working(const Order& o) {
    if (o.finalStatus.value_or(false)) return false;
    // An order without a status counts as working, so that it is not left out of the exposure.
    return !o.status || !is_final(*o.status);
}

double open_quantity(const Order& o) {
    // The broker's remaining quantity wins even when it is 0. Without it, 100 ordered and 30
    // filled leave 70, and an overfill gives 0.
    if (o.remainingQuantity && std::isfinite(*o.remainingQuantity)) return std::fabs(*o.remainingQuantity);
    return std::max(0.0, whole_quantity(o) - std::fabs(finite_or_zero(o.filledQuantity)));
}

double position_of(const AppState& state, const std::string& symbol) {
    for (const auto& p : state.positions) {
        if (p.symbol == symbol || (p.positionKey && p.positionKey->positionCode == symbol)) {
            return finite_or_zero(p.quantity);
        }
    }
    return 0;
}

SymbolExposure exposure_of(const AppState& state, const std::vector<InFlightOrder>& in_flight,
                           const std::string& symbol, double unposted) {
    SymbolExposure e;
    // Fills not yet in the positions list are added here; leaving them out would let closable
    // offer shares that are already sold.
    e.position = position_of(state, symbol) + unposted;
    for (const Order& o : state.orders) {
        if (o.instrument != symbol || !is_working(o)) continue;
        if (side_is(o, true)) e.working_buy += open_quantity(o);
        if (side_is(o, false)) e.working_sell += open_quantity(o);
    }
    const auto account = state.current_account_id();
    for (const auto& f : in_flight) {
        // Only an order known to belong to another account is left out; if either account is
        // unknown it counts, which errs towards more exposure.
        if (f.symbol != symbol || (account && !f.account.empty() && f.account != *account)) continue;
        (f.buy ? e.in_flight_buy : e.in_flight_sell) += f.quantity;
    }
    return e;
}

int64_t open_order_count(const AppState& state, const std::vector<InFlightOrder>& in_flight) {
    int64_t n = 0;
    for (const Order& o : state.orders) {
        if (is_working(o)) ++n;
    }
    const auto account = state.current_account_id();
    for (const auto& f : in_flight) {
        // The same account rule as in exposure_of, so both count the same in-flight orders.
        if (!account || f.account.empty() || f.account == *account) ++n;
    }
    return n;
}

}  // namespace tallyvox
