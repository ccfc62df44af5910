#pragma once
// What commands and the connection lifecycle need from the window shell. The WebKitGTK window
// is one implementation; tests use a recording one.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/state_text.hpp"

namespace tallyvox::gui {

class Host {
public:
    virtual ~Host() = default;
    // Sends an event with its JSON payload text to every listener of the page. Callable from any
    // thread; events reach the page on the main thread in the order they were emitted.
    virtual void emit(std::string_view event, std::string payload_json) = 0;
    // Sends the "state-update" event: every listener gets the complete state, of which `update`
    // holds the parts that changed since the previous one (taken from the same state, in order).
    virtual void emit_state_update(StateUpdate update) = 0;
    // Runs `fn` on the main thread, after everything queued before it.
    virtual void run_on_main(std::function<void()> fn) = 0;
    // Closes the page's window (ending the program); the shell's error text on failure.
    virtual std::optional<std::string> close_window() = 0;
};

}  // namespace tallyvox::gui
