#pragma once
// The trader's risk limits and the check every order passes before it leaves: a pure decision
// from the order, what the session holds and the limits.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/daily_loss_lock.hpp"
#include "core/exposure.hpp"

namespace tallyvox {

struct AppState;

// The [risk] table of config.toml; an absent limit is no limit of that kind.
struct RiskLimits {
    std::optional<double> max_order_quantity;
    std::optional<double> max_order_value;
    std::optional<double> max_price_deviation_pct;
    std::optional<double> max_position_quantity;
    std::optional<int64_t> max_open_orders;
    std::optional<double> max_daily_loss;
    bool operator==(const RiskLimits&) const = default;
};

// What `value` of the [risk] key `key` fails to be ("a number above zero", …), or nothing when
// it is a valid limit. Zero makes sense only for max_position_quantity (a close-only desk), and
// max_open_orders is a whole number.
std::optional<std::string> risk_value_problem(std::string_view key, double value);

// The order as the checks see it.
struct RiskOrder {
    std::string symbol;
    bool buy = true;
    double quantity = 0;
    std::optional<double> limit_price;  // absent for a market order
    // A close (Close, close-half, flatten): it takes off what is held in one order, whatever
    // max_order_quantity says.
    bool closes = false;
};

// What the checks read from the session, for the order's symbol.
struct RiskSession {
    double position = 0;  // signed: negative for a short position
    // What may still fill on each side: the working orders' open quantity and the orders in flight.
    double pending_buy = 0, pending_sell = 0;
    std::optional<double> bid, ask, last;
    int64_t open_orders = 0;  // working and in-flight orders of the account
    // Why the quote may not price anything ("AAPL quote is 7.2 s old; not priced"), when it is stale.
    std::optional<std::string> stale_quote;
};

struct RiskVerdict {
    bool allowed = true;
    std::string reason;  // "Blocked: …" when refused
};

// The session as the checks see it: the exposure and quote of `symbol` (upper case) and the
// count of working and in-flight orders.
RiskSession risk_session_of(const AppState& state, const std::vector<InFlightOrder>& in_flight,
                            const std::string& symbol, double unposted = 0);

// How much of the order takes off the position: no more than what is held against it, less what
// its side already has working or in flight. The rest opens (a reversal's second half).
double reducing_part(const RiskOrder& order, const RiskSession& session);

// An order that only reduces a position, counting the orders already working or in flight on its
// side, passes every check but max_order_quantity; a close passes that one too. Whatever goes past
// flat is an opening order and passes every opening check. A limit that needs a reference price
// refuses the order when there is none. `lock` is the daily-loss lock when it holds at the time of
// the order.
RiskVerdict check_order(const RiskOrder& order, const RiskSession& session, const RiskLimits& limits,
                        const std::optional<DailyLossLock>& lock);

}  // namespace tallyvox
