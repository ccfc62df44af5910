// place_order and cancel_order.
#include "core/ascii_case.hpp"
#include "core/debug.hpp"
#include "gui/commands/commands.hpp"
#include "gui/commands/order_sending.hpp"
#include "gui/commands/payloads.hpp"
#include "gui/gui_debug.hpp"
#include "gui/link_health.hpp"

namespace tallyvox::gui {

// All arguments are read before the connection is checked. The order then has to get past the link
// check and the risk gate before send_pass sends what the gate let through.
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

    // The gate works with the upper-case symbol, while the broker is sent the symbol as the page
    // wrote it.
    const std::string sym = ascii_upper(symbol);
    const OrderTerms terms{from_page_word<OrderType>(order_type), price, stop, from_page_word<TimeInForce>(tif)};
    const bool buy = from_page_word<Side>(side) == Side::Buy;

    auto handle = broker_of(*ctx.state);
    if (!handle) return Answer::error("Not connected");
    if (auto refusal = order_link_refusal(ctx, *handle)) return Answer::error(*refusal);
    // The gate gets no price for a market order, even if the page sent one along, so a leftover
    // price field can't be taken for the order's price.
    const auto risk_price = terms.type == OrderType::Market ? std::nullopt : price;
    // The callback could size the order from the risk session or refuse with a string. Here the
    // page has fixed the quantity, so it does neither.
    auto passed = pass_gate(ctx, sym, [&](const RiskSession&) -> std::variant<RiskOrder, std::string> {
        return RiskOrder{sym, buy, quantity, risk_price};
    });
    if (auto* refusal = std::get_if<std::string>(&passed)) return Answer::error(*refusal);
    const GatePass& pass = std::get<GatePass>(passed);
    return send_pass(ctx, handle, pass, symbol, terms);
}

Answer cancel_order(CommandContext& ctx, const Json& args) {
    const auto chain_id = args.at("orderChainId").get<std::string>();
    auto handle = broker_of(*ctx.state);
    if (!handle) return Answer::error("Not connected");
    if (auto refusal = link_refusal(*ctx.state)) return Answer::error(*refusal);
    // The account id is copied out under the lock, so the broker call below runs without it.
    auto account = ctx.state->app_state.with([](std::optional<AppState>& state) -> std::optional<std::string> {
        return state ? state->current_account_id() : std::nullopt;
    });
    if (!account) return Answer::error("No account ID available");
    // The broker's reply is plain text and is wrapped as a JSON string for the page.
    return call_broker<std::string>(
        ctx, [=] { return handle->cancel_order(*account, chain_id); },
        [](std::string text) { return Answer::json(text_json(text)); });
}

}  // namespace tallyvox::gui
