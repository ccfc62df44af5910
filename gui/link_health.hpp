#pragma once
// What the page is told about the broker link ("link-health"), and the refusal every order path
// gives while the link is down.
#include <optional>
#include <string>

#include "gui/commands/command_context.hpp"

namespace tallyvox::gui {

// AccountHeld: connected again, but not on the trader's account; orders stay refused.
enum class LinkState { Connected, Lost, Reconnected, Disconnected, AccountHeld };

// {"state": …, "attempt": N, "last_data": epoch ms or null, "reason": "…"}
std::string link_health_json(LinkState state, int attempt, std::optional<int64_t> last_data_ms,
                             const std::string& reason);

// Records the link's state (Lost and AccountHeld hold every order back until Connected or
// Reconnected), logs it and emits "link-health". `held_account` names the account orders wait
// for under AccountHeld.
void tell_link(CommandContext& ctx, LinkState state, int attempt, const std::string& reason,
               const std::string& held_account = {});

// The same, only while `life` is the current connection's: once the trader has disconnected (or
// connected anew), a task of the old connection has nothing more to tell. True when told.
bool tell_link_while_current(CommandContext& ctx, const SessionLife& life, LinkState state, int attempt,
                             const std::string& reason, const std::string& held_account = {});

// Notes that data came from the broker now.
void note_broker_data(GuiState& state);

// The refusal text while the link is down; nothing while orders may go out.
std::optional<std::string> link_refusal(GuiState& state);

// link_refusal, and for a link quiet longer than the services' quiet_link_after, the broker's
// answer to a ping first: an order never goes into a link already known to be quiet.
std::optional<std::string> order_link_refusal(CommandContext& ctx, BrokerHandle& handle);

}  // namespace tallyvox::gui
