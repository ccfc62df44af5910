#pragma once
// The trader's risk limits and the check every order passes before it leaves: a pure decision
// from the order, what the session holds and the limits.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/daily_loss_lock.hpp"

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
};

// What the checks read from the session, for the order's symbol.
struct RiskSession {
    double position = 0;  // signed: negative for a short position
    std::optional<double> bid, ask, last;
    int64_t open_orders = 0;  // working orders of the account
};

struct RiskVerdict {
    bool allowed = true;
    std::string reason;  // "Blocked: …" when refused
};

// The session as the checks see it: the position and quote of `symbol` (upper case) and the
// count of working orders.
RiskSession risk_session_of(const AppState& state, const std::string& symbol);

// An order that only reduces a position passes every check but max_order_quantity. A limit that
// needs a reference price refuses the order when there is none. `lock` is the daily-loss lock
// when it holds at the time of the order.
RiskVerdict check_order(const RiskOrder& order, const RiskSession& session, const RiskLimits& limits,
                        const std::optional<DailyLossLock>& lock);

}  // namespace tallyvox
