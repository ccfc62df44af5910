#pragma once
// The risk limits on the way out: every command that sends an order asks here first, and the
// daily-loss lock is kept here and shown to the page.
#include <optional>
#include <string>

#include "core/risk_limits.hpp"
#include "gui/commands/command_context.hpp"

namespace tallyvox::gui {

// The refusal text ("Blocked: …") when the order must not go, after a debug line recording it;
// nothing when it may. The order's symbol is upper case.
std::optional<std::string> risk_refusal(CommandContext& ctx, const RiskOrder& order);

// Brings the daily-loss lock up to date at the services' clock: from the day's realised P&L of
// the session when `read_pnl`, and in any case for the lock's end. Emits "daily-loss-lock" when
// what the page shows changes.
void update_daily_loss_lock(CommandContext& ctx, bool read_pnl);

}  // namespace tallyvox::gui
