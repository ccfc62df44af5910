#pragma once
// The program after its command line: configuration, window, commands, event loop.
#include <optional>
#include <string>

#include "core/config.hpp"
#include "core/unloaded_config.hpp"

namespace tallyvox::gui {

// Loads the configuration. A file that fails to load leaves none, and is reported on standard
// error with its place in the file; the page hears of it through get_config.
ConfigLoad load_startup_config();

// Runs the window until it is closed, then ends the process with status 0 without waiting for
// any other thread. Returns only with an error text, when the shell cannot start.
std::optional<std::string> run(int& argc, char**& argv);

}  // namespace tallyvox::gui
