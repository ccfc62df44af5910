#include "gui/shell/webkit_shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "gui/gui_debug.hpp"
#include "gui/shell/assets.hpp"
#include "gui/shell/bridge_script.hpp"
#include "gui/shell/navigation.hpp"
#include "gui/shell/page_arguments.hpp"
#include "gui/shell/page_fonts.hpp"
#include "gui/shell/page_probe.hpp"
#include "gui/shell/view_settings.hpp"
#include "gui/web_process/page_channel.hpp"

// The icon images, built in (see gui/CMakeLists.txt).
extern "C" void tallyvox_icons_register_resource(void);

namespace tallyvox::gui {

struct WebKitShell::Widgets {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
};

namespace {

// How long a delivery for the page waits for the ones behind it: well under a frame.
constexpr guint kDeliveryGatherMs = 8;

bool is_own_uri(const char* uri) { return uri != nullptr && navigation_allowed(uri); }

// Milliseconds since this process started (for the page-load figure of the test switch).
long long ms_since_process_start() {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long start_ticks = 0;
    // Field 22 of /proc/self/stat; the text after ')' starts at field 3.
    for (int i = 3; i <= 22 && fields >> field; ++i) {
        if (i == 22) start_ticks = std::stoull(field);
    }
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    double start_ms = 1000.0 * static_cast<double>(start_ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
    double now_ms = static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
    return static_cast<long long>(now_ms - start_ms);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto asset = find_page_asset(path ? path : "/");
    if (!asset) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page asset %s", path ? path : "");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy",
                                std::string(page_content_security_policy()).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Only the program's own pages load in the view; nothing opens new windows.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (is_own_uri(uri)) {
                webkit_policy_decision_use(decision);
            } else {
                gui_debug_line(std::string("[shell] refused navigation to ") + (uri ? uri : ""));
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        default:
            return FALSE;
    }
}

GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The folder beside the program that WebKit loads the page channel's module from; empty when
// the module is not there.
std::string page_channel_folder() {
    char* program = g_file_read_link("/proc/self/exe", nullptr);
    if (program == nullptr) return {};
    char* bin = g_path_get_dirname(program);
    char* path = g_build_filename(bin, std::string(kPageChannelFolder).c_str(), nullptr);
    char* canonical = g_canonicalize_filename(path, nullptr);
    std::string folder = canonical;
    g_free(canonical);
    g_free(path);
    g_free(bin);
    g_free(program);
    char* module = g_build_filename(folder.c_str(), std::string(kPageChannelModule).c_str(), nullptr);
    const bool present = g_file_test(module, G_FILE_TEST_IS_REGULAR);
    g_free(module);
    return present ? folder : std::string();
}

}  // namespace

WebKitShell::WebKitShell(ApplicationRecord application, WindowDescription window, CommandTable& commands)
    : application_(application), description_(std::move(window)), commands_(commands) {}

WebKitShell::~WebKitShell() { delete widgets_; }

void WebKitShell::run_on_main(std::function<void()> fn) {
    std::lock_guard lock(queue_mutex_);
    main_queue_.push_back(std::move(fn));
    open_deliveries_.reset();
    schedule_drain();
}

// Called with queue_mutex_ held.
void WebKitShell::schedule_drain() {
    if (drain_scheduled_) return;
    drain_scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, reinterpret_cast<GSourceFunc>(&WebKitShell::drain_main_queue), this, nullptr);
}

// Called with queue_mutex_ held. Deliveries wait a little for the ones behind them: every wake-up
// of the main loop, every call into the page and every task in the web process costs far more
// than the delivery itself, and a quote stream sends one every millisecond or so. The page draws
// once a frame, so a wait shorter than a frame costs the screen almost nothing. Anything else
// queued (a command's answer) drains at once and takes the waiting deliveries with it, in order.
void WebKitShell::schedule_gathered_drain() {
    if (drain_scheduled_ || gather_scheduled_) return;
    gather_scheduled_ = true;
    g_timeout_add_full(G_PRIORITY_DEFAULT, kDeliveryGatherMs, reinterpret_cast<GSourceFunc>(&WebKitShell::drain_gathered),
                       this, nullptr);
}

int WebKitShell::drain_gathered(void* self_ptr) {
    static_cast<WebKitShell*>(self_ptr)->drain(&WebKitShell::gather_scheduled_);
    return G_SOURCE_REMOVE;
}

// Each call into the page is a message to the web process and a task there; a quote stream
// makes many deliveries a turn, so they travel together and the page still hands them out one
// by one, in order.
void WebKitShell::deliver(PageCall delivery) {
    std::lock_guard lock(queue_mutex_);
    if (!open_deliveries_) {
        open_deliveries_ = std::make_shared<std::vector<PageCall>>();
        main_queue_.push_back([this, deliveries = open_deliveries_] {
            if (deliveries->size() == 1) {
                call(deliveries->front());
            } else {
                call(deliveries_call(*deliveries));
            }
        });
        schedule_gathered_drain();
    }
    open_deliveries_->push_back(std::move(delivery));
}

int WebKitShell::drain_main_queue(void* self_ptr) {
    static_cast<WebKitShell*>(self_ptr)->drain(&WebKitShell::drain_scheduled_);
    return G_SOURCE_REMOVE;
}

// Runs everything queued; `scheduled` is the mark of the source that called, now spent.
void WebKitShell::drain(bool WebKitShell::*scheduled) {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(queue_mutex_);
        batch.swap(main_queue_);
        open_deliveries_.reset();
        this->*scheduled = false;
    }
    for (auto& fn : batch) fn();
}

void WebKitShell::call(const PageCall& call) {
    if (widgets_ == nullptr || widgets_->view == nullptr) return;
    if (channel_ready_) {
        const std::string entry(call.entry);
        webkit_web_view_send_message_to_page(widgets_->view,
                                             webkit_user_message_new(entry.c_str(), page_argument_tuple(call)), nullptr,
                                             nullptr, nullptr);
        return;
    }
    GVariant* arguments = page_arguments(call);
    webkit_web_view_call_async_javascript_function(widgets_->view, call.body.data(),
                                                   static_cast<gssize>(call.body.size()), arguments, nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
    g_variant_unref(arguments);
}

void WebKitShell::emit(std::string_view event, std::string payload_json) {
    deliver(deliver_call(event, std::move(payload_json)));
}

void WebKitShell::emit_state_update(StateUpdate update) {
    std::lock_guard lock(delivery_mutex_);
    if (auto page_call = delivery_.call(update)) deliver(std::move(*page_call));
}

void WebKitShell::resend(const std::string& event) {
    if (event != kStateUpdateEvent) return;
    std::lock_guard lock(delivery_mutex_);
    if (auto page_call = delivery_.resend()) deliver(std::move(*page_call));
}

void WebKitShell::forget_page_payloads() {
    std::lock_guard lock(delivery_mutex_);
    delivery_.forget();
}

std::optional<std::string> WebKitShell::close_window() {
    run_on_main([this] {
        if (widgets_ != nullptr && widgets_->window != nullptr) gtk_window_close(GTK_WINDOW(widgets_->window));
    });
    return std::nullopt;
}

void WebKitShell::set_title(const std::string& title) {
    // Before the window exists the title is kept for it.
    description_.title = title;
    if (widgets_ != nullptr && widgets_->window != nullptr) {
        gtk_window_set_title(GTK_WINDOW(widgets_->window), title.c_str());
    }
}

void WebKitShell::on_message(const std::string& text) {
    Json message = Json::parse(text, nullptr, false);
    if (message.is_object() && message.contains("resend") && message["resend"].is_string()) {
        resend(message["resend"].get<std::string>());
        return;
    }
    if (!message.is_object() || !message.contains("id") || !message["id"].is_number_integer() ||
        !message.contains("cmd") || !message["cmd"].is_string()) {
        gui_debug_line("[shell] ignored malformed bridge message");
        return;
    }
    const long long id = message["id"].get<long long>();
    const std::string name = message["cmd"].get<std::string>();
    Json args = message.contains("args") ? message["args"] : Json::object();
    commands_.invoke(name, args, [this, id](Answer answer) {
        run_on_main([this, page_call = settle_call(id, answer.ok, std::move(answer.text))] { call(page_call); });
    });
}

namespace {

void add_user_script(WebKitUserContentManager* content, std::string_view text) {
    std::string source(text);
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

void add_style_sheet(WebKitUserContentManager* content, const std::string& text) {
    WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                              WEBKIT_USER_STYLE_LEVEL_AUTHOR, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(content, sheet);
    webkit_user_style_sheet_unref(sheet);
}

void on_bridge_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    static_cast<WebKitShell*>(self)->receive(result);
}

gboolean on_page_channel_message(WebKitWebView*, WebKitUserMessage* message, gpointer self) {
    return static_cast<WebKitShell*>(self)->receive_channel_message(message) ? TRUE : FALSE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
    static_cast<WebKitShell*>(self)->page_channel_lost();
}

// A new document holds none of the payloads sent to the one before.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED) {
        static_cast<WebKitShell*>(self)->forget_page_payloads();
    }
}

void report_load_time(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    std::fprintf(stdout, "[shell] page load finished %lld ms after process start\n", ms_since_process_start());
    std::fflush(stdout);
}

}  // namespace

// Only our own page may call commands.
bool WebKitShell::showing_own_page() const {
    return widgets_ != nullptr && widgets_->view != nullptr && is_own_uri(webkit_web_view_get_uri(widgets_->view));
}

void WebKitShell::receive(void* js_result) {
    if (!showing_own_page()) return;
    JSCValue* value = webkit_javascript_result_get_js_value(static_cast<WebKitJavascriptResult*>(js_result));
    char* json = jsc_value_to_json(value, 0);
    if (json == nullptr) return;
    on_message(json);
    g_free(json);
}

void WebKitShell::receive_posted(void* parameters) {
    auto* text = static_cast<GVariant*>(parameters);
    if (!showing_own_page()) return;
    if (text == nullptr || !g_variant_is_of_type(text, G_VARIANT_TYPE_STRING)) {
        gui_debug_line("[shell] ignored malformed bridge message");
        return;
    }
    if (description_.page_console && !posted_reported_) {
        posted_reported_ = true;
        std::fprintf(stdout, "[shell] the page channel carries the page's messages\n");
        std::fflush(stdout);
    }
    on_message(g_variant_get_string(text, nullptr));
}

void WebKitShell::create_view() {
    WebKitWebContext* context = webkit_web_context_new();
    apply_context_settings(context);
    const std::string channel_folder = page_channel_folder();
    if (channel_folder.empty()) {
        gui_debug_line("[shell] no page channel module: calling the page's script directly");
    } else {
        webkit_web_context_set_web_extensions_directory(context, channel_folder.c_str());
    }
    webkit_web_context_register_uri_scheme(context, std::string(kPageScheme).c_str(), serve_asset, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          std::string(kPageScheme).c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string signal = "script-message-received::" + std::string(kBridgeChannel);
    g_signal_connect(content, signal.c_str(), G_CALLBACK(on_bridge_message), this);
    webkit_user_content_manager_register_script_message_handler(content, std::string(kBridgeChannel).c_str());
    add_user_script(content, bridge_script());
    add_style_sheet(content, font_rule_.get());
    if (description_.page_console) {
        add_user_script(content, version_probe_script());
        add_user_script(content, page_probe_script(description_.probe_polled ? ProbeReads::Polled
                                                                             : ProbeReads::EveryChange));
    }

    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_object_unref(context);
    widgets_->view = WEBKIT_WEB_VIEW(view);

    apply_view_settings(webkit_web_view_get_settings(widgets_->view), description_.page_console);
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(refuse_new_view), nullptr);
    if (description_.page_console) g_signal_connect(view, "load-changed", G_CALLBACK(report_load_time), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view, "user-message-received", G_CALLBACK(on_page_channel_message), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
}

bool WebKitShell::receive_channel_message(void* user_message) {
    auto* message = static_cast<WebKitUserMessage*>(user_message);
    const std::string_view name = webkit_user_message_get_name(message);
    if (name == kPageChannelPost) {
        receive_posted(webkit_user_message_get_parameters(message));
        return true;
    }
    if (name != kPageChannelReady) return false;
    channel_ready_ = true;
    if (description_.page_console) {
        std::fprintf(stdout, "[shell] page channel ready\n");
        std::fflush(stdout);
    }
    return true;
}

// A new web process takes its calls directly until its module says it is there.
void WebKitShell::page_channel_lost() { channel_ready_ = false; }

namespace {

// The icon in every size the program carries, for the window manager to pick from.
void set_icon(GtkWindow* window, const ApplicationRecord& application) {
    GList* icons = nullptr;
    for (std::string_view path : application.icons) {
        GError* error = nullptr;
        GdkPixbuf* icon = gdk_pixbuf_new_from_resource(std::string(path).c_str(), &error);
        if (icon == nullptr) {
            gui_debug_line("[shell] no icon " + std::string(path) + ": " + error->message);
            g_error_free(error);
            continue;
        }
        icons = g_list_append(icons, icon);
    }
    gtk_window_set_icon_list(window, icons);
    g_list_free_full(icons, g_object_unref);
}

}  // namespace

void WebKitShell::create_window(void* application) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_application(GTK_WINDOW(window), GTK_APPLICATION(application));
    widgets_->window = window;
    gtk_widget_set_name(window, description_.label.c_str());
    gtk_window_set_title(GTK_WINDOW(window), description_.title.c_str());
    set_icon(GTK_WINDOW(window), application_);
    gtk_window_set_default_size(GTK_WINDOW(window), description_.width, description_.height);
    GdkGeometry limits{};
    limits.min_width = description_.min_width;
    limits.min_height = description_.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
    GtkWidget* view = GTK_WIDGET(widgets_->view);
    gtk_widget_set_size_request(view, description_.min_width, description_.min_height);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         auto* shell = static_cast<WebKitShell*>(self);
                         shell->widgets_->window = nullptr;
                         shell->widgets_->view = nullptr;
                     }),
                     this);
}

void WebKitShell::on_activate(void* application, void* shell_ptr) {
    auto& shell = *static_cast<WebKitShell*>(shell_ptr);
    if (shell.widgets_->window != nullptr || shell.widgets_->view == nullptr) return;
    shell.create_window(application);
    gtk_widget_show_all(shell.widgets_->window);
    gtk_widget_grab_focus(GTK_WIDGET(shell.widgets_->view));
}

std::optional<std::string> WebKitShell::run(int& argc, char**& argv, const std::function<void(WebKitShell&)>& setup) {
    // The window class and (on Wayland) the app id follow the program name: the identifier, so a
    // desktop matches the window to its launcher also where no session bus is at hand.
    g_set_prgname(std::string(application_.identifier).c_str());
    g_set_application_name(std::string(application_.product_name).c_str());
    // Fontconfig reads its configuration and caches on first use; that is done beside GTK's own start.
    // Before any other thread may read the environment.
    apply_process_settings();
    font_rule_ = std::async(std::launch::async, [] { return page_font_rule(preferred_page_fonts(), font_family_installed); });
    if (!gtk_init_check(&argc, &argv)) return "cannot open display";
    tallyvox_icons_register_resource();

    // The page starts loading before the application registers on the session bus: launching
    // WebKit's processes and that registration then overlap. The setup is done before the main
    // loop first runs, so nothing from the page is handled without it.
    widgets_ = new Widgets;
    create_view();
    webkit_web_view_load_uri(widgets_->view, std::string(kPageUri).c_str());
    setup(*this);

    // Every start opens its own window: no single instance, and the command line is ours alone.
    GtkApplication* application =
        gtk_application_new(std::string(application_.identifier).c_str(), G_APPLICATION_NON_UNIQUE);
    g_signal_connect(application, "activate", G_CALLBACK(&WebKitShell::on_activate), this);
    char* program[] = {argc > 0 ? argv[0] : nullptr, nullptr};
    g_application_run(G_APPLICATION(application), argc > 0 ? 1 : 0, program);
    g_object_unref(application);
    return std::nullopt;
}

}  // namespace tallyvox::gui
