#include "core/risk_limits.hpp"

#include <algorithm>
#include <cmath>

#include "core/amount_text.hpp"
#include "core/state.hpp"

namespace tallyvox {
namespace {

std::optional<double> positive(std::optional<double> v) {
    return v && *v > 0 && std::isfinite(*v) ? v : std::nullopt;
}

// The far side of the quote (the ask for a buy, the bid for a sell), else the last price.
std::optional<double> reference_price(const RiskOrder& order, const RiskSession& s) {
    if (auto far = positive(order.buy ? s.ask : s.bid)) return far;
    return positive(s.last);
}

// Beyond the bound by more than the rounding of the sums that led to it.
bool over(double value, double bound) { return value > bound + 1e-9 * std::max(1.0, std::fabs(bound)); }

RiskVerdict refused(std::string reason) { return {false, "Blocked: " + std::move(reason)}; }

RiskVerdict no_reference(const RiskOrder& order, const char* limit) {
    return refused("no reference price for " + order.symbol + " (no quote and no last price) to check " + limit);
}

double pending_on_side(const RiskOrder& order, const RiskSession& s) { return order.buy ? s.pending_buy : s.pending_sell; }

// What the position would be once every order on this side, this one too, has filled.
double position_after(const RiskOrder& order, const RiskSession& s) {
    const double total = pending_on_side(order, s) + order.quantity;
    return s.position + (order.buy ? total : -total);
}

// Held against the order's side: what a sell of a long or a buy of a short takes off.
double held_against(const RiskOrder& order, const RiskSession& s) { return order.buy ? -s.position : s.position; }

// "Blocked: SELL 90 with 90 already working to close would go past flat while the daily loss lock holds"
RiskVerdict past_flat_under_lock(const RiskOrder& order, const RiskSession& s) {
    std::string text = std::string(order.buy ? "BUY " : "SELL ") + grouped_quantity(order.quantity);
    const double pending = pending_on_side(order, s);
    if (pending > 0) {
        text += " with " + grouped_quantity(pending) + " already working to close";
    } else {
        text += " against a position of " + grouped_quantity(std::fabs(s.position));
    }
    return refused(text + " would go past flat while the daily loss lock holds");
}

using Check = std::optional<RiskVerdict> (*)(const RiskOrder&, const RiskSession&, const RiskLimits&);

std::optional<RiskVerdict> position_check(const RiskOrder& order, const RiskSession& s, const RiskLimits& limits) {
    if (!limits.max_position_quantity) return std::nullopt;
    const double after = std::fabs(position_after(order, s));
    if (!over(after, *limits.max_position_quantity)) return std::nullopt;
    return refused("position after the order " + grouped_quantity(after) + " is over max_position_quantity " +
                   grouped_quantity(*limits.max_position_quantity));
}

std::optional<RiskVerdict> open_orders_check(const RiskOrder&, const RiskSession& s, const RiskLimits& limits) {
    if (!limits.max_open_orders || s.open_orders < *limits.max_open_orders) return std::nullopt;
    return refused(std::to_string(s.open_orders) + " working orders already; max_open_orders is " +
                   std::to_string(*limits.max_open_orders));
}

std::optional<RiskVerdict> value_check(const RiskOrder& order, const RiskSession& s, const RiskLimits& limits) {
    if (!limits.max_order_value) return std::nullopt;
    auto price = order.limit_price ? order.limit_price : reference_price(order, s);
    if (!price) return no_reference(order, "max_order_value");
    // What closes first is not new exposure: only the opening part is valued.
    const double value = (order.quantity - reducing_part(order, s)) * *price;
    if (!over(value, *limits.max_order_value)) return std::nullopt;
    return refused("order value " + grouped_amount(value) + " is over max_order_value " +
                   grouped_amount(*limits.max_order_value));
}

std::optional<RiskVerdict> deviation_check(const RiskOrder& order, const RiskSession& s, const RiskLimits& limits) {
    if (!limits.max_price_deviation_pct || !order.limit_price) return std::nullopt;
    if (s.stale_quote) return refused(*s.stale_quote);
    auto reference = reference_price(order, s);
    if (!reference) return no_reference(order, "max_price_deviation_pct");
    const double pct = std::fabs(*order.limit_price - *reference) * 100 / *reference;
    if (!over(pct, *limits.max_price_deviation_pct)) return std::nullopt;
    return refused("limit price " + grouped_amount(*order.limit_price) + " is " + grouped_amount(pct) +
                   "% from the reference price " + grouped_amount(*reference) + ", over max_price_deviation_pct " +
                   grouped_quantity(*limits.max_price_deviation_pct));
}

// The checks an order that opens or adds to a position passes as well, in the order they run.
constexpr Check kOpeningChecks[] = {position_check, open_orders_check, value_check, deviation_check};

}  // namespace

std::optional<std::string> risk_value_problem(std::string_view key, double value) {
    if (key == "max_open_orders") {
        if (std::isfinite(value) && value >= 1 && value == std::floor(value)) return std::nullopt;
        return "a whole number above zero";
    }
    const bool zero_allowed = key == "max_position_quantity";
    if (std::isfinite(value) && (value > 0 || (zero_allowed && value == 0))) return std::nullopt;
    return zero_allowed ? "a number of zero or more" : "a number above zero";
}

RiskSession risk_session_of(const AppState& state, const std::vector<InFlightOrder>& in_flight,
                            const std::string& symbol, double unposted) {
    RiskSession s;
    const SymbolExposure exposure = exposure_of(state, in_flight, symbol, unposted);
    s.position = exposure.position;
    s.pending_buy = exposure.pending(true);
    s.pending_sell = exposure.pending(false);
    if (auto it = state.prices.find(symbol); it != state.prices.end()) {
        s.bid = it->second.bid;
        s.ask = it->second.ask;
        s.last = it->second.last;
    }
    s.open_orders = open_order_count(state, in_flight);
    return s;
}

double reducing_part(const RiskOrder& order, const RiskSession& s) {
    const double closable = std::max(0.0, held_against(order, s) - pending_on_side(order, s));
    return std::min(order.quantity, closable);
}

RiskVerdict check_order(const RiskOrder& order, const RiskSession& session, const RiskLimits& limits,
                        const std::optional<DailyLossLock>& lock) {
    if (limits == RiskLimits{} && !lock) return {};
    // A quantity the checks cannot compare would slip past every limit.
    if (!(order.quantity > 0) || !std::isfinite(order.quantity))
        return refused("order quantity " + grouped_quantity(order.quantity) + " is not above zero");
    if (!order.closes && limits.max_order_quantity && over(order.quantity, *limits.max_order_quantity))
        return refused("order quantity " + grouped_quantity(order.quantity) + " is over max_order_quantity " +
                       grouped_quantity(*limits.max_order_quantity));
    if (!over(order.quantity, reducing_part(order, session))) return {};
    if (lock) {
        if (held_against(order, session) > 0) return past_flat_under_lock(order, session);
        return {false, daily_loss_lock_reason(*lock)};
    }
    for (Check check : kOpeningChecks) {
        if (auto verdict = check(order, session, limits)) return *verdict;
    }
    return {};
}

}  // namespace tallyvox
