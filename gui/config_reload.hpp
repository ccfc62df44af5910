#pragma once
// A config.toml that failed to load is read again whenever the session needs its configuration:
// the trader may have fixed it in an editor since.
#include <optional>

#include "core/unloaded_config.hpp"
#include "gui/gui_state.hpp"

namespace tallyvox::gui {

// With `config` the value of state.config, locked by the caller. Once the file loads, it becomes
// the configuration; a file that is gone now leaves nothing to keep. Answers what still stops
// the file loading, if anything.
std::optional<UnloadedConfig> reload_unloaded_config(GuiState& state, std::optional<Config>& config);

}  // namespace tallyvox::gui
