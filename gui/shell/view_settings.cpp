#include "gui/shell/view_settings.hpp"

#include <cstdlib>

namespace tallyvox::gui {

void apply_process_settings() { setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0); }

void apply_context_settings(WebKitWebContext* context) {
    // One document from memory: no resource cache worth keeping.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
}

void apply_view_settings(WebKitSettings* settings, bool page_console) {
    // A page of tables and text gains nothing from compositing on the GPU. Where there is no GPU,
    // WebKit's accelerated path renders through a software GL stack that costs the web process
    // about 70 MB and is no faster; drawing on the CPU from the start avoids it.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // Nothing on the page plays sound or video, draws in 3D or opens a peer connection.
    webkit_settings_set_enable_media(settings, FALSE);
    webkit_settings_set_enable_mediasource(settings, FALSE);
    webkit_settings_set_enable_media_stream(settings, FALSE);
    webkit_settings_set_enable_encrypted_media(settings, FALSE);
    webkit_settings_set_enable_webaudio(settings, FALSE);
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_webrtc(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, page_console);
}

}  // namespace tallyvox::gui
