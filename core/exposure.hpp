#pragma once
// The exposure of each symbol: what is held, what is working at the broker and what was sent and
// not yet seen there. Every order path reads it, so a close, a risk check or a flatten sees the
// orders of the last key press before the broker echoes them.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/types.hpp"

namespace tallyvox {

struct AppState;

using TradingClock = std::chrono::system_clock;

// An order sent to the broker and not yet found in its orders list.
struct InFlightOrder {
    uint64_t number = 0;  // ours, counting up from 1 in the order of sending
    std::string account;
    std::string symbol;  // upper case
    bool buy = true;
    double quantity = 0;
    TradingClock::time_point sent{};
    // The broker's id for it, once its answer named one.
    std::optional<std::string> order_id;
    // The broker's orders of the same symbol, side and quantity when it was sent: none of them is it.
    std::vector<std::string> known_ids;
    // Its fate is unknown: the request ended without an answer, or the broker's list has not shown
    // it within the bound. It may be live, so it still counts, and nothing sends it again.
    bool unconfirmed = false;
    TradingClock::time_point unconfirmed_since{};

    // "AAPL BUY 77"
    std::string label() const;
};

// An in-flight order that left the set, with what settled it.
struct Settlement {
    InFlightOrder order;
    std::optional<Order> found;  // the broker's record; none when the broker never received it
};

// The set of in-flight orders of a session.
class InFlightOrders {
public:
    // Adds the order, reading `orders` (the account's list) for the ids it must not be matched to;
    // answers its number.
    uint64_t add(InFlightOrder order, const std::vector<Order>& orders);
    // The broker took the request; `order_id` when its answer named the order.
    void answered(uint64_t number, std::optional<std::string> order_id);
    // The broker refused the request, or it never left: it is not live.
    void refused(uint64_t number);
    // The request ended without an answer: it may be live.
    void unconfirm(uint64_t number, TradingClock::time_point now);
    // Those sent longer than `bound` ago and not yet found become unconfirmed; answers them.
    std::vector<InFlightOrder> expire(TradingClock::time_point now, TradingClock::duration bound);
    // Takes out the orders `orders` (the broker's list for `account`) shows. `complete` when the list is the
    // broker's whole record: an order unconfirmed for at least `settle_after` and not in it was never received.
    std::vector<Settlement> settle(const std::vector<Order>& orders, const std::string& account, bool complete,
                                   TradingClock::time_point now, TradingClock::duration settle_after);

    const std::vector<InFlightOrder>& orders() const { return orders_; }
    bool any_unconfirmed() const;

    // A fill the orders list showed before the positions list did: until the next positions list
    // it counts as held, or a close pressed in between would close the position a second time.
    void note_fill(const std::string& symbol, double signed_quantity);
    // A positions list came: it holds every fill before it.
    void positions_arrived() { unposted_.clear(); }
    double unposted(const std::string& symbol) const;

private:
    std::vector<InFlightOrder> orders_;
    std::vector<std::pair<std::string, double>> unposted_;
    uint64_t last_number_ = 0;
};

// One symbol's exposure in the current account. Working and in-flight quantities are what is still
// open of each order, by side.
struct SymbolExposure {
    double position = 0;  // signed: negative for a short position
    double working_buy = 0, working_sell = 0;
    double in_flight_buy = 0, in_flight_sell = 0;

    // Everything on one side that may still fill.
    double pending(bool buy) const { return buy ? working_buy + in_flight_buy : working_sell + in_flight_sell; }
    // How much an order on `buy`'s side may still take off the position before it goes past flat.
    double closable(bool buy) const;
};

// `unposted`: fills of the symbol the positions list does not show yet (InFlightOrders::unposted).
SymbolExposure exposure_of(const AppState& state, const std::vector<InFlightOrder>& in_flight,
                           const std::string& symbol, double unposted = 0);

// Working orders of the current account, and the in-flight ones of it.
int64_t open_order_count(const AppState& state, const std::vector<InFlightOrder>& in_flight);

// An order the broker still works: not in a final status.
bool is_working(const Order& order);
// What is still open of an order: its remaining quantity, else its quantity less what filled.
double open_quantity(const Order& order);
// The signed position held in `symbol` (its symbol or the broker's position code); 0 when none.
double position_of(const AppState& state, const std::string& symbol);

}  // namespace tallyvox
