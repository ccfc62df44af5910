#pragma once
// The script every page load gets before its own scripts run: it defines window.tallyvox. And
// the calls the program makes into it.
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tallyvox::gui {

// The script message handler the page posts to.
inline constexpr std::string_view kBridgeChannel = "tallyvox";

// window.tallyvox.invoke(name, args) -> Promise of the command's answer (rejected with the error
// text); window.tallyvox.listen(event, handler) -> Promise of an unlisten function.
std::string_view bridge_script();

// A number or a text. Every argument is converted on its way into the page, one by one, so a call
// carries few of them: gathered deliveries travel as one text.
using PageValue = std::variant<double, std::string>;

// A call into the page: the body of a function whose parameters are the argument names, in
// their order. Bodies are a few fixed texts and every value goes as an argument, so the page
// compiles nothing per call (a script text per event kept the web process growing).
//
// `entry` names the bridge's entry point the body calls, with the arguments in their order: the
// same call as a message to the page (see gui/web_process/page_channel.hpp).
struct PageCall {
    std::string_view body;
    std::string_view entry;
    std::vector<std::pair<std::string_view, PageValue>> arguments;
};

// Settles call `id` with an answer: `json_or_error` is the answer's JSON text when `ok`,
// otherwise the error text.
PageCall settle_call(long long id, bool ok, std::string json_or_error);
// Hands `payload_json` to every listener of `event`.
PageCall deliver_call(std::string_view event, std::string payload_json);
// Hands listeners of `event` the state the page holds changed by `update_json` (see StateDelivery).
PageCall deliver_state_call(std::string_view event, std::string update_json);

// Deliveries (calls made by deliver_call and deliver_state_call) in one call: the page hands
// them to the listeners one by one, in order, each as if it had come alone.
PageCall deliveries_call(const std::vector<PageCall>& deliveries);


// Test aid: reports the version badge's text as a console message once the page has set it.
std::string_view version_probe_script();

}  // namespace tallyvox::gui
