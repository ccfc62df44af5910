#pragma once
// The WebKit choices for the window: a trading screen that shows one page from memory, on
// machines that often have no GPU.
#include <webkit2/webkit2.h>

namespace tallyvox::gui {

// For the process, before GTK and WebKit start. WebKit's DMABUF renderer shares GPU buffers
// with the web process; with compositing never on the GPU (see apply_view_settings) it brings
// nothing but the start-up work of setting it up, so it is off unless the environment says
// otherwise (WEBKIT_DISABLE_DMABUF_RENDERER, WebKit's own switch).
void apply_process_settings();

// For the context, before any view is made from it.
void apply_context_settings(WebKitWebContext* context);

// For the view's settings; `page_console` sends page console messages to standard output.
void apply_view_settings(WebKitSettings* settings, bool page_console);

}  // namespace tallyvox::gui
