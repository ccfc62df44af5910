#pragma once
// Sending what the gate let through: each leg to the broker in turn, its in-flight entry settled
// by the broker's answer, and the "Sent …" text the trader reads.
#include <optional>
#include <string>

#include "gui/commands/risk_gate.hpp"

namespace tallyvox::gui {

// How the legs of one order go out.
struct OrderTerms {
    Coded<OrderType> type = OrderType::Limit;
    std::optional<double> price, stop;
    Coded<TimeInForce> tif = TimeInForce::Day;
};

// "BUY 2 TSLA LMT 249.09", "SELL 100 AAPL MKT"
std::string order_words(bool buy, double quantity, const std::string& symbol, const OrderTerms& terms);

// Sends the legs in turn under `symbol` (as the broker is to read it). A leg the broker refuses
// stops the ones after it; one whose request ended without an answer is unconfirmed: it may be
// live, it still counts, and neither it nor what follows goes out again. Answers "Sent …".
Answer send_pass(CommandContext& ctx, const std::shared_ptr<BrokerHandle>& handle, const GatePass& pass,
                 const std::string& symbol, const OrderTerms& terms);

// Tells the page the orders whose fate is unknown ("unconfirmed-orders").
void show_unconfirmed(CommandContext& ctx);

}  // namespace tallyvox::gui
