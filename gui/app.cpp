#include "gui/app.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/debug.hpp"
#include "gui/commands/command_context.hpp"
#include "gui/gui_state.hpp"
#include "gui/session_services.hpp"
#include "gui/shell/webkit_shell.hpp"
#include "gui/version.hpp"
#include "gui/window_closed.hpp"

namespace tallyvox::gui {

ConfigLoad load_startup_config() {
    auto path = default_config_path();
    if (!path.ok()) {
        log_line("[config] " + path.error().text() + "; no configuration loaded");
        return {};
    }
    ConfigLoad loaded = load_config_file(path.value());
    if (loaded.unloaded) log_line("[config] " + loaded.unloaded->described_as(path.value().string()));
    return loaded;
}

std::optional<std::string> run(int& argc, char**& argv) {
    ConfigLoad config = load_startup_config();

    TaskRuntime runtime;
    CommandTable commands(runtime);
    WindowDescription window;
    const char* console = std::getenv("TALLYVOX_PAGE_CONSOLE");
    // "1": the page console with a probe reading after every change; "polled": one reading a few
    // times a second, for benchmarks.
    const std::string_view console_mode = console != nullptr ? console : "";
    window.page_console = console_mode == "1" || console_mode == "polled";
    window.probe_polled = console_mode == "polled";
    WebKitShell shell(ApplicationRecord{}, window, commands);

    // The setup step creates the shared state; commands reach it through the context.
    auto context = std::make_shared<CommandContext>(CommandContext{nullptr, shell, runtime, production_services()});
    register_commands(commands, context);

    auto failure = shell.run(argc, argv, [&](WebKitShell& s) {
        if (!context->state) context->state = std::make_shared<GuiState>(std::move(config.config), std::move(config.unloaded));
        s.set_title(std::string("tallyvox v") + kBuildLabel);
    });
    if (failure) return failure;
    window_closed(*context);
    // The window is closed: the process ends here, while command tasks, the forwarding task and
    // the broker's threads may still be running (and still refer to the shell).
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace tallyvox::gui
