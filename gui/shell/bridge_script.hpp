#pragma once
// The script every page load gets before its own scripts run: it defines window.tallyvox.
#include <string>
#include <string_view>

namespace tallyvox::gui {

// The script message handler the page posts to.
inline constexpr std::string_view kBridgeChannel = "tallyvox";

// window.tallyvox.invoke(name, args) -> Promise of the command's answer (rejected with the error
// text); window.tallyvox.listen(event, handler) -> Promise of an unlisten function.
std::string_view bridge_script();

// Page code (evaluated by the program) that settles call `id` with an answer: `json` is the
// answer's JSON text when `ok`, otherwise the error text.
std::string settle_call_script(long long id, bool ok, const std::string& json_or_error);
// Page code that hands `payload_json` to every listener of `event`.
std::string dispatch_event_script(std::string_view event, const std::string& payload_json);
// Page code that hands listeners of `event` the payload described by `parts_json` (see
// PayloadDelivery).
std::string deliver_parts_script(std::string_view event, const std::string& parts_json);

// Test aid: reports the version badge's text as a console message once the page has set it.
std::string_view version_probe_script();

}  // namespace tallyvox::gui
