#pragma once
// What is left to do once the window has closed, before the process ends.
#include "gui/commands/command_context.hpp"

namespace tallyvox::gui {

// Stops the order logger and waits (at most services.order_log_wait) until the orders queued
// for orders.db are written. The broker session is left as it is: the process ends without a
// disconnect.
void window_closed(CommandContext& ctx);

}  // namespace tallyvox::gui
