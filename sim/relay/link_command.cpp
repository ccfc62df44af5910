/*
 * Parses the words after "link" and applies them to the relay, returning nothing on success and a
 * usage text otherwise.
 */
#include "sim/relay/link_command.hpp"

#include <sstream>

namespace tallyvox::sim {

std::optional<std::string> run_link_command(TcpRelay& relay, const std::string& words) {
    std::istringstream in(words);
    std::string what, setting;
    in >> what >> setting;
    const bool on = setting == "on";
    if (what == "reset" && setting.empty()) {
        relay.drop();
        return std::nullopt;
    }
    // "reset on" passes this check and falls through to the last branch, so it too gets the usage
    // text.
    if (setting != "on" && setting != "off") return "expected: " + std::string(kLinkCommandUsage);
    if (what == "silent") {
        relay.set_silent(on);
    } else if (what == "refuse") {
        relay.set_refusing(on);
    } else {
        return "expected: " + std::string(kLinkCommandUsage);
    }
    return std::nullopt;
}

}  // namespace tallyvox::sim
