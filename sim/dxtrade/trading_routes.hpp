#pragma once
// Mounts the trading desk on the simulated server: REST requests of the trading area are answered
// from the desk, everything else is left to the rest of the simulator.
#include <optional>
#include <string>

#include "sim/dxtrade/server.hpp"
#include "sim/dxtrade/trading_desk.hpp"

namespace tallyvox::sim {

// The desk's answer to `call`, or nothing when the path is not a trading path. `session_account`
// is the account the caller's session has switched to.
std::optional<HttpAnswer> trading_answer(SimTradingDesk& desk, const HttpCall& call,
                                         const std::string& session_account);

}  // namespace tallyvox::sim
