// The smallest GTK + WebKitGTK window that shows a page: one view, one custom scheme serving
// one small page, WebKit's default settings, nothing else. The yardstick for tallyvox's own
// start-up time and memory, measured side by side with it; its window has tallyvox's default
// size, since the size decides how much the web process draws and keeps. Prints "loaded" on
// standard output once the page has loaded, then runs until it is closed or killed.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

namespace {

const char* kPage =
    "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"><title>bare</title></head>"
    "<body><h1>bare shell</h1><p id=\"t\">loaded</p></body></html>";

void serve(WebKitURISchemeRequest* request, gpointer) {
    GInputStream* body = g_memory_input_stream_new_from_data(kPage, static_cast<gssize>(std::strlen(kPage)), nullptr);
    webkit_uri_scheme_request_finish(request, body, static_cast<gint64>(std::strlen(kPage)), "text/html");
    g_object_unref(body);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    std::printf("loaded\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare shell");
    gtk_window_set_default_size(GTK_WINDOW(window), 1000, 620);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://page/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
