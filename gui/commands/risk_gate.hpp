#pragma once
// The risk limits on the way out: every command that sends an order asks here first, and the
// daily-loss lock is kept here and shown to the page.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/risk_limits.hpp"
#include "gui/commands/command_context.hpp"

namespace tallyvox::gui {

// One order to send, in flight from the moment the gate let it through.
struct GateLeg {
    bool closing = false;  // takes off what is held (sent as CLOSING)
    double quantity = 0;
    uint64_t number = 0;  // its entry among the in-flight orders
};

// An order the gate let through: what the checks saw, and its legs, the closing part first.
struct GatePass {
    RiskOrder order;
    RiskSession session;
    std::vector<GateLeg> legs;
    std::optional<std::string> instrument_id;
};

// Makes the order from the session of its symbol, or refuses with the trader's text.
using OrderPlan = std::function<std::variant<RiskOrder, std::string>(const RiskSession&)>;

// The one gate every order passes. Under the gate's lock it reads the exposure and quote of
// `symbol` (upper case), lets `plan` make the order, checks it against the limits and, when it
// passes, puts it in flight: the part that reduces the position as a closing leg and the rest as
// an opening one. Answers the refusal text ("Blocked: …") otherwise.
std::variant<GatePass, std::string> pass_gate(CommandContext& ctx, const std::string& symbol, const OrderPlan& plan);

// Brings the daily-loss lock up to date at the services' clock: from the day's realised P&L of
// the session when `read_pnl`, and in any case for the lock's end. Emits "daily-loss-lock" when
// what the page shows changes.
void update_daily_loss_lock(CommandContext& ctx, bool read_pnl);

}  // namespace tallyvox::gui
