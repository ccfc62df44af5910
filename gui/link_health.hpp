#pragma once
// What the page is told about the broker link ("link-health"), and the refusal every order path
// gives while the link is down.
#include <optional>
#include <string>

#include "gui/commands/command_context.hpp"

namespace tallyvox::gui {

enum class LinkState { Connected, Lost, Reconnected, Disconnected };

// {"state": …, "attempt": N, "last_data": epoch ms or null, "reason": "…"}
std::string link_health_json(LinkState state, int attempt, std::optional<int64_t> last_data_ms,
                             const std::string& reason);

// Records the link's state (Lost holds every order back until Connected or Reconnected), logs it
// and emits "link-health".
void tell_link(CommandContext& ctx, LinkState state, int attempt, const std::string& reason);

// Notes that data came from the broker now.
void note_broker_data(GuiState& state);

// The refusal text while the link is down; nothing while orders may go out.
std::optional<std::string> link_refusal(GuiState& state);

}  // namespace tallyvox::gui
