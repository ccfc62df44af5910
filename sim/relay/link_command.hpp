#pragma once
// The control lines a simulator program takes for the relay in front of it (--link-faults):
// "link reset", "link silent on|off", "link refuse on|off".
#include <optional>
#include <string>

#include "sim/relay/tcp_relay.hpp"

namespace tallyvox::sim {

inline constexpr const char* kLinkCommandUsage = "link reset | link silent on|off | link refuse on|off";

// Runs the words after "link"; the complaint when they are not a link command.
std::optional<std::string> run_link_command(TcpRelay& relay, const std::string& words);

}  // namespace tallyvox::sim
