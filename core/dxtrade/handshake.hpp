#pragma once
// Opening the DXtrade stream and collecting the first session state from it.
#include <chrono>
#include <memory>
#include <string>

#include "core/dxtrade/timings.hpp"
#include "core/net/websocket.hpp"
#include "core/state.hpp"

namespace tallyvox::dxtrade::ws {

struct Handshake {
    AppState state;           // fed with the first messages; status "Connected"
    std::string tracking_id;  // empty when the server never sent one
    std::unique_ptr<net::WebSocket> socket;
};

// "https://" → "wss://", "http://" → "ws://".
std::string websocket_base(const std::string& base_url);
// What follows the first "://" up to the next "/" (all of base_url without "://").
std::string host_of(const std::string& base_url);

// Connects and reads until `collect` has passed, or until `settle` after the first ACCOUNTS
// message. Only connection failures are errors; a silent server gives an empty state.
Result<Handshake> handshake(const std::string& base_url, const std::string& cookie_header,
                            const HandshakeTimings& timings = {}, const net::WebSocketOptions& options = {});

// The socket's read time-out; failures are ignored.
void set_read_timeout(net::WebSocket& socket, std::chrono::nanoseconds timeout);

}  // namespace tallyvox::dxtrade::ws
