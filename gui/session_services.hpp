#pragma once
// The outside services of the real program: keyring, broker connectors, order logger, clock.
#include "gui/commands/command_context.hpp"

namespace tallyvox::gui {

Services production_services();

}  // namespace tallyvox::gui
