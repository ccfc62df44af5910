// get_state, close_window, get_version, get_short_locate_destinations.
#include "gui/commands/commands.hpp"
#include "gui/commands/payloads.hpp"
#include "gui/version.hpp"

namespace tallyvox::gui {

Answer get_state(CommandContext& ctx) {
    bool connected = ctx.state->connected.get();
    // Works on a copy, so the session's lock is not held while the JSON is built.
    auto copy = ctx.state->app_state.get();
    return Answer::json(state_payload_json(connected, copy));
}

Answer close_window(CommandContext& ctx) {
    if (auto failure = ctx.host.close_window()) return Answer::error(*failure);
    return Answer::null();
}

Answer get_version() { return Answer::json(text_json(kBuildLabel)); }

Answer get_short_locate_destinations(CommandContext& ctx) {
    auto destinations = ctx.state->app_state.with([](std::optional<AppState>& s) {
        // Without a session the page gets an empty list, not an error.
        return s ? s->short_locate_destinations : std::vector<std::string>{};
    });
    return Answer::json(text_list_json(destinations));
}

// A missing key and an explicit null both mean not given, while 0 is kept as a real value.
// Integers convert to double; text would make get throw, so callers rely on the argument being
// declared a Number.
std::optional<double> optional_number(const Json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) return std::nullopt;
    return it->get<double>();
}

}  // namespace tallyvox::gui
