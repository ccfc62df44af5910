// Loaded by WebKit into the web process: takes the program's calls into the page as user
// messages and hands each to the page's bridge, and carries the bridge's messages back. A user
// message costs the page one function call, where running a script function costs it a compiled
// call, a promise and an answer carried back to the program, and the program a JavaScript
// context to read that answer in.
//
// What a message carries: see page_channel.hpp. Names outside the bridge's few entry points are
// left to WebKit.
#include <webkit2/webkit-web-extension.h>

#include <string>
#include <string_view>
#include <vector>

#include "gui/web_process/page_channel.hpp"

namespace {

using tallyvox::gui::kPageChannelPost;
using tallyvox::gui::kPageChannelPostFunction;
using tallyvox::gui::kPageChannelReady;
bool is_entry_point(std::string_view name) {
    for (std::string_view entry : tallyvox::gui::kPageChannelEntryPoints) {
        if (entry == name) return true;
    }
    return false;
}

// The argument as a value of `context`; null for a kind the bridge is never given.
JSCValue* argument_value(JSCContext* context, GVariant* argument) {
    if (g_variant_is_of_type(argument, G_VARIANT_TYPE_STRING)) {
        return jsc_value_new_string(context, g_variant_get_string(argument, nullptr));
    }
    if (g_variant_is_of_type(argument, G_VARIANT_TYPE_DOUBLE)) {
        return jsc_value_new_number(context, g_variant_get_double(argument));
    }
    return nullptr;
}

// The page's main-frame script context, kept on the page as each new document's window object
// is made.
constexpr const char* kContextKey = "tallyvox-page-context";

// A message of the page's bridge, as JSON text, on its way to the program.
void post_to_view(const char* text, WebKitWebPage* page) {
    const std::string name(kPageChannelPost);
    WebKitUserMessage* message = webkit_user_message_new(name.c_str(), g_variant_new_string(text ? text : ""));
    webkit_web_page_send_message_to_view(page, message, nullptr, nullptr, nullptr);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    if (!webkit_frame_is_main_frame(frame)) return;
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    const std::string name(kPageChannelPostFunction);
    JSCValue* post = jsc_value_new_function(context, name.c_str(), G_CALLBACK(post_to_view), page, nullptr,
                                            G_TYPE_NONE, 1, G_TYPE_STRING);
    jsc_context_set_value(context, name.c_str(), post);
    g_object_unref(post);
    g_object_set_data_full(G_OBJECT(page), kContextKey, context, g_object_unref);
}

void call_bridge(WebKitWebPage* page, const char* entry, GVariant* parameters) {
    auto* context = static_cast<JSCContext*>(g_object_get_data(G_OBJECT(page), kContextKey));
    if (context == nullptr) return;
    JSCValue* bridge = jsc_context_get_value(context, "__tallyvoxBridge");
    // A page between documents has no bridge yet; it asks for what it missed once it has one.
    if (jsc_value_is_object(bridge)) {
        std::vector<JSCValue*> arguments;
        bool readable = parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE_TUPLE);
        const gsize count = readable ? g_variant_n_children(parameters) : 0;
        for (gsize i = 0; readable && i < count; ++i) {
            GVariant* argument = g_variant_get_child_value(parameters, i);
            JSCValue* value = argument_value(context, argument);
            g_variant_unref(argument);
            if (value == nullptr) readable = false; else arguments.push_back(value);
        }
        if (readable) {
            JSCValue* result = jsc_value_object_invoke_methodv(bridge, entry, static_cast<guint>(arguments.size()),
                                                               arguments.data());
            if (result != nullptr) g_object_unref(result);
            // The bridge catches what its listeners throw; anything else is the page's own fault.
            if (JSCException* exception = jsc_context_get_exception(context)) {
                char* report = jsc_exception_report(exception);
                g_warning("tallyvox page channel: %s", report);
                g_free(report);
                jsc_context_clear_exception(context);
            }
        } else {
            g_warning("tallyvox page channel: unreadable arguments for %s", entry);
        }
        for (JSCValue* value : arguments) g_object_unref(value);
    }
    g_object_unref(bridge);
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    const char* name = webkit_user_message_get_name(message);
    if (name == nullptr || !is_entry_point(name)) return FALSE;
    call_bridge(page, name, webkit_user_message_get_parameters(message));
    return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
    // The program sends its calls this way from now on.
    const std::string ready(kPageChannelReady);
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(ready.c_str(), nullptr), nullptr, nullptr,
                                         nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                     nullptr);
}
