#pragma once
// The WebKit choices for the window: a trading screen that shows one page from memory, on
// machines that often have no GPU.
#include <webkit2/webkit2.h>

namespace tallyvox::gui {

// For the context, before any view is made from it.
void apply_context_settings(WebKitWebContext* context);

// For the view's settings; `page_console` sends page console messages to standard output.
void apply_view_settings(WebKitSettings* settings, bool page_console);

}  // namespace tallyvox::gui
