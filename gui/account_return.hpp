#pragma once
// After a reconnect that could not select the trader's account: orders stay held, and the switch
// back is tried again with the reconnect waits until it succeeds, the trader switches, or the
// connection ends.
#include <memory>
#include <string>

#include "gui/commands/command_context.hpp"

namespace tallyvox::gui {

// "Reconnected, but account 27072 could not be selected: {error}; orders are refused"
std::string account_held_text(const std::string& account_id, const std::string& error);

// Starts the tries on a worker of their own. Each waits first (Services::reconnect_waits); a try
// that succeeds makes the account current, reads the screen again and lets orders go.
void return_to_account_later(const std::shared_ptr<CommandContext>& ctx, std::shared_ptr<SessionLife> life,
                             std::string account_id);

}  // namespace tallyvox::gui
