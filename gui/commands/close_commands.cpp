// close_position and close_symbol_position: a close takes off what is held, net of what already
// works to close it, at a marketable price, and is never held back by max_order_quantity.
#include <algorithm>
#include <cmath>

#include "core/amount_text.hpp"
#include "core/ascii_case.hpp"
#include "core/close_price.hpp"
#include "gui/commands/commands.hpp"
#include "gui/commands/order_sending.hpp"
#include "gui/commands/payloads.hpp"
#include "gui/link_health.hpp"

namespace tallyvox::gui {

namespace {

// The offset of a close's price beyond the quote when the binding gives none.
constexpr double kCloseOffset = 0.02;

std::variant<RiskOrder, std::string> plan_close(const std::string& symbol, const RiskSession& s, double fraction,
                                                std::optional<double> price, double offset) {
    // Held by the positions list, but its fills already took it to flat.
    if (s.position == 0) return symbol + ": nothing left to close";
    const bool buy = s.position < 0;
    const double held = std::fabs(s.position);
    const double pending = buy ? s.pending_buy : s.pending_sell;
    const double closable = std::max(0.0, held - pending);
    if (closable <= 0) return symbol + ": " + grouped_quantity(pending) + " already working to close";
    RiskOrder order{symbol, buy, std::min(close_quantity(held, fraction), closable), price, true};
    // A stale quote prices nothing: the close goes out at market instead.
    if (!order.limit_price && !s.stale_quote) order.limit_price = marketable_close_price(buy, s.bid, s.ask, offset);
    return order;
}

Answer send_close(CommandContext& ctx, const std::string& sym, double fraction, std::optional<double> price,
                  double offset) {
    auto handle = broker_of(*ctx.state);
    if (!handle) return Answer::error("Not connected");
    if (auto refusal = order_link_refusal(ctx, *handle)) return Answer::error(*refusal);
    auto passed = pass_gate(ctx, sym, [&](const RiskSession& s) { return plan_close(sym, s, fraction, price, offset); });
    if (auto* refusal = std::get_if<std::string>(&passed)) return Answer::error(*refusal);
    const GatePass& pass = std::get<GatePass>(passed);
    const OrderTerms terms{pass.order.limit_price ? OrderType::Limit : OrderType::Market, pass.order.limit_price,
                           std::nullopt, TimeInForce::Day};
    Answer answer = send_pass(ctx, handle, pass, sym, terms);
    if (answer.ok) ctx.state->closing_symbols.with([&](std::set<std::string>& s) { s.insert(sym); });
    return answer;
}

}  // namespace

double close_quantity(double whole, double fraction) {
    if (fraction >= 1) return whole;
    double part = std::ceil(fraction * whole);
    if (!(part >= 1)) part = 1;  // also NaN
    return std::min(part, whole);
}

Answer close_symbol_position(CommandContext& ctx, const Json& args) {
    const auto symbol = args.at("symbol").get<std::string>();
    const double fraction = args.at("fraction").get<double>();
    const auto price = optional_number(args, "price");
    const double offset = optional_number(args, "offset").value_or(kCloseOffset);
    const std::string sym = ascii_upper(symbol);

    struct Found {
        bool has_state = false;
        bool has_position = false;
        double quantity = 0;
    };
    auto found = ctx.state->app_state.with([&](std::optional<AppState>& state) {
        Found f;
        if (!state) return f;
        f.has_state = true;
        for (const auto& p : state->positions) {
            if (p.symbol == sym || (p.positionKey && p.positionKey->positionCode == sym)) {
                f.has_position = true;
                f.quantity = p.quantity.value_or(0);
                break;
            }
        }
        return f;
    });
    if (!found.has_state) return Answer::error("Not connected");
    if (!found.has_position) return Answer::error("No position found for " + symbol);
    if (found.quantity == 0 || std::isnan(found.quantity)) return Answer::error("Position for " + symbol + " has zero quantity");
    return send_close(ctx, sym, fraction, price, offset);
}

Answer close_position(CommandContext& ctx, const Json& args) {
    const auto code = args.at("positionCode").get<std::string>();
    const auto symbol = args.at("symbol").get<std::string>();
    // The position the broker's code names is the symbol's; the close is the same as Close.
    const std::string sym = ctx.state->app_state.with([&](std::optional<AppState>& state) {
        if (state && position_of(*state, code) != 0) {
            for (const auto& p : state->positions) {
                if (p.positionKey && p.positionKey->positionCode == code && p.symbol) return *p.symbol;
            }
        }
        return ascii_upper(symbol);
    });
    return send_close(ctx, sym, 1.0, std::nullopt, kCloseOffset);
}

}  // namespace tallyvox::gui
