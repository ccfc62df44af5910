/*
 * Retries a settings file that failed earlier: a successful load replaces the caller's
 * configuration, any other outcome leaves it untouched, and the remembered problem is overwritten
 * by the new result.
 */
#include "gui/config_reload.hpp"

namespace tallyvox::gui {

std::optional<UnloadedConfig> reload_unloaded_config(GuiState& state, std::optional<Config>& config) {
    return state.unloaded_config.with([&](std::optional<UnloadedConfig>& unloaded) -> std::optional<UnloadedConfig> {
        if (!unloaded) return std::nullopt;
        ConfigLoad again = load_config_file(unloaded->path);
        if (again.config) config = std::move(again.config);
        unloaded = std::move(again.unloaded);
        return unloaded;
    });
}

}  // namespace tallyvox::gui
