#pragma once
// The window: one GTK window holding a WebKit web view that shows the page from the program's
// own URI scheme and carries commands and events over the script bridge.
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gui/shell/application_record.hpp"
#include "gui/shell/command_table.hpp"
#include "gui/shell/host.hpp"
#include "gui/shell/state_delivery.hpp"

namespace tallyvox::gui {

struct WindowDescription {
    std::string label = "main";
    std::string title = "tallyvox";
    int width = 1000;
    int height = 620;
    int min_width = 900;
    int min_height = 500;
    // Page console messages (and the version probe) on standard output, for tests.
    bool page_console = false;
    // With the console on: the probe reads the page a few times a second rather than after
    // every change, so that a benchmark's figures hold little of the probe's own cost.
    bool probe_polled = false;
};

class WebKitShell final : public Host {
public:
    WebKitShell(ApplicationRecord application, WindowDescription window, CommandTable& commands);
    ~WebKitShell() override;

    // Creates the window and the page, calls `setup` once the window exists, and runs the event
    // loop until the window is closed. An error text when the shell cannot start.
    std::optional<std::string> run(int& argc, char**& argv, const std::function<void(WebKitShell&)>& setup);

    // Main thread only.
    void set_title(const std::string& title);

    void emit(std::string_view event, std::string payload_json) override;
    void emit_state_update(StateUpdate update) override;
    void run_on_main(std::function<void()> fn) override;
    std::optional<std::string> close_window() override;

    // The page is loading a new document (main thread).
    void forget_page_payloads();
    // The page asked for the whole state of `event` again.
    void resend(const std::string& event);

    // A message the page posted on the bridge (a WebKitJavascriptResult).
    void receive(void* js_result);
    // A message from the page channel's module (a WebKitUserMessage); false when it is none of
    // the channel's.
    bool receive_channel_message(void* user_message);
    // The web process went away, and its module with it.
    void page_channel_lost();

private:
    struct Widgets;
    static void on_activate(void* application, void* shell);
    void create_view();
    // A message the page posted through the page channel (its parameters, a GVariant text).
    void receive_posted(void* parameters);
    bool showing_own_page() const;
    void create_window(void* application);
    static int drain_main_queue(void* self);
    static int drain_gathered(void* self);
    void drain(bool WebKitShell::*scheduled);
    void call(const PageCall& call);
    // Queues a delivery for the page: those queued in one turn of the main loop go in one call.
    void deliver(PageCall delivery);
    void schedule_drain();
    void schedule_gathered_drain();
    void on_message(const std::string& json);

    ApplicationRecord application_;
    WindowDescription description_;
    CommandTable& commands_;
    Widgets* widgets_ = nullptr;
    // The page's font rule, found on a thread of its own while GTK starts.
    std::future<std::string> font_rule_;
    std::mutex queue_mutex_;
    std::deque<std::function<void()>> main_queue_;
    bool drain_scheduled_ = false;
    bool gather_scheduled_ = false;
    // The page channel's module has taken in the page of the running web process (main thread).
    bool channel_ready_ = false;
    // With the page console on: the first message through the page channel was reported.
    bool posted_reported_ = false;
    // The deliveries of the last item queued, while nothing else was queued after it.
    std::shared_ptr<std::vector<PageCall>> open_deliveries_;
    // Held while a payload's call is made and queued, so calls reach the page in the order
    // they were made.
    std::mutex delivery_mutex_;
    StateDelivery delivery_;
};

}  // namespace tallyvox::gui
