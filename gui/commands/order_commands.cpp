// place_order, cancel_order, close_position, close_symbol_position.
#include <algorithm>
#include <cctype>
#include <cmath>

#include "core/ascii_case.hpp"
#include "core/debug.hpp"
#include "core/order_marks.hpp"
#include "gui/commands/commands.hpp"
#include "gui/commands/payloads.hpp"
#include "gui/commands/risk_gate.hpp"
#include "gui/gui_debug.hpp"
#include "gui/link_health.hpp"

namespace tallyvox::gui {

namespace {

std::optional<std::string> instrument_id_of(const AppState& state, const std::string& symbol) {
    for (const auto& i : state.instruments) {
        if (i.symbol == symbol) return i.id;
    }
    return std::nullopt;
}

// "CLOSING" when the order reduces the position held in `symbol`.
std::optional<std::string> position_effect_of(const AppState& state, const std::string& symbol,
                                              const Coded<Side>& side) {
    for (const auto& p : state.positions) {
        if (p.symbol != symbol) continue;
        if (!p.quantity) return std::nullopt;
        if ((*p.quantity > 0 && side == Side::Sell) || (*p.quantity < 0 && side == Side::Buy)) return "CLOSING";
        return std::nullopt;
    }
    return std::nullopt;
}

Answer text_answer(std::string text) { return Answer::json(text_json(text)); }

}  // namespace

double close_quantity(double whole, double fraction) {
    if (fraction >= 1) return whole;
    double part = std::ceil(fraction * whole);
    if (!(part >= 1)) part = 1;  // also NaN
    return std::min(part, whole);
}

Answer place_order(CommandContext& ctx, const Json& args) {
    const auto symbol = args.at("symbol").get<std::string>();
    const auto side = args.at("side").get<std::string>();
    const auto order_type = args.at("orderType").get<std::string>();
    const double quantity = args.at("quantity").get<double>();
    const auto price = optional_number(args, "price");
    const auto stop = optional_number(args, "stopPrice");
    const auto tif = args.at("tif").get<std::string>();

    gui_debug_line("[order] place_order: symbol=" + symbol + " side=" + side + " type=" + order_type +
                   " qty=" + number_text(quantity) + " price=" + optional_number_text(price) +
                   " stop=" + optional_number_text(stop) + " tif=" + tif);

    const std::string sym = ascii_upper(symbol);
    const auto side_code = from_page_word<Side>(side);
    const auto type_code = from_page_word<OrderType>(order_type);
    const auto tif_code = from_page_word<TimeInForce>(tif);
    auto [instrument_id, effect] = ctx.state->app_state.with([&](std::optional<AppState>& state) {
        return state ? std::make_pair(instrument_id_of(*state, sym), position_effect_of(*state, sym, side_code))
                     : std::make_pair(std::optional<std::string>{}, std::optional<std::string>{});
    });
    gui_debug_line("[order] instrument_id=" + optional_text(instrument_id) +
                   " position_effect=" + optional_text(effect));

    auto handle = broker_of(*ctx.state);
    if (!handle) return Answer::error("Not connected");
    if (auto refusal = link_refusal(*ctx.state)) return Answer::error(*refusal);
    const auto risk_price = type_code == OrderType::Market ? std::nullopt : price;
    if (auto refusal = risk_refusal(ctx, {sym, side_code == Side::Buy, quantity, risk_price}))
        return Answer::error(*refusal);
    auto joined = ctx.runtime.run_blocking([=] {
        return handle->place_order(symbol, side_code, type_code, quantity, price, stop, tif_code, effect,
                                   instrument_id);
    });
    write_order_marks();
    if (!joined.ok()) return Answer::error("Task join error: " + joined.failure());
    auto& result = joined.value();
    if (!result.ok()) {
        std::string text = result.error().display();
        log_line("[order] FAILED: " + text);
        return Answer::error(text);
    }
    gui_debug_line("[order] success: " + result.value());
    return text_answer(result.value());
}

Answer cancel_order(CommandContext& ctx, const Json& args) {
    const auto chain_id = args.at("orderChainId").get<std::string>();
    auto handle = broker_of(*ctx.state);
    if (!handle) return Answer::error("Not connected");
    if (auto refusal = link_refusal(*ctx.state)) return Answer::error(*refusal);
    auto account = ctx.state->app_state.with([](std::optional<AppState>& state) -> std::optional<std::string> {
        return state ? state->current_account_id() : std::nullopt;
    });
    if (!account) return Answer::error("No account ID available");
    return call_broker<std::string>(
        ctx, [=] { return handle->cancel_order(*account, chain_id); }, text_answer);
}

Answer close_position(CommandContext& ctx, const Json& args) {
    const auto code = args.at("positionCode").get<std::string>();
    const auto symbol = args.at("symbol").get<std::string>();
    auto handle = broker_of(*ctx.state);
    if (!handle) return Answer::error("Not connected");
    if (auto refusal = link_refusal(*ctx.state)) return Answer::error(*refusal);
    // A close sends the whole position at the broker's price; one the state does not hold has no
    // size to check, and a close cannot open anything.
    const double held = ctx.state->app_state.with([&](std::optional<AppState>& state) {
        if (!state) return 0.0;
        const double by_code = risk_session_of(*state, code).position;
        return by_code != 0 ? by_code : risk_session_of(*state, ascii_upper(symbol)).position;
    });
    if (held != 0) {
        if (auto refusal = risk_refusal(ctx, {ascii_upper(symbol), held < 0, std::fabs(held), std::nullopt}))
            return Answer::error(*refusal);
    }
    return call_broker<std::string>(
        ctx, [=] { return handle->close_position(code, symbol); }, text_answer);
}

Answer close_symbol_position(CommandContext& ctx, const Json& args) {
    const auto symbol = args.at("symbol").get<std::string>();
    const double fraction = args.at("fraction").get<double>();
    const auto price = optional_number(args, "price");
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

    auto handle = broker_of(*ctx.state);
    if (!handle) return Answer::error("Not connected");
    if (auto refusal = link_refusal(*ctx.state)) return Answer::error(*refusal);
    auto instrument_id = ctx.state->app_state.with([&](std::optional<AppState>& state) -> std::optional<std::string> {
        return state ? instrument_id_of(*state, sym) : std::nullopt;
    });

    const double q = found.quantity;
    const double units = close_quantity(std::fabs(q), fraction);
    const Side side = q > 0 ? Side::Sell : Side::Buy;
    const OrderType type = price ? OrderType::Limit : OrderType::Market;
    if (auto refusal = risk_refusal(ctx, {sym, side == Side::Buy, units, price})) return Answer::error(*refusal);
    return call_broker<std::string>(
        ctx,
        [=] {
            return handle->place_order(sym, side, type, units, price, std::nullopt, TimeInForce::Day,
                                       std::string("CLOSING"), instrument_id);
        },
        text_answer);
}

}  // namespace tallyvox::gui
