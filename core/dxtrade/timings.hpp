#pragma once
// Every wait of the DXtrade connector. The defaults are the production values; tests shorten
// them.
#include <chrono>

#include "core/net/tcp_keepalive.hpp"

namespace tallyvox::dxtrade {

using Millis = std::chrono::milliseconds;

struct HandshakeTimings {
    Millis collect{12'000};       // no new read starts after this, unless ACCOUNTS came
    Millis settle{3'000};         // keep reading this long after the first ACCOUNTS
    Millis read_timeout{15'000};  // one read may still wait this long
};

struct StreamTimings {
    Millis read_timeout{5'000};  // also the pace of Heartbeat events while the server is silent
    Millis ping_after{10'000};   // a WebSocket Ping goes out when nothing has arrived for this long
    Millis lost_after{30'000};   // no frame of any kind, Pong included, for this long: the stream is lost
    Millis keepalive{15'000};
    Millis refresh{120'000};
    Millis first_refresh_head_start{15'000};  // the first refresh comes after refresh - this
    Millis refresh_request_limit{10'000};
};

struct ConnectTimings {
    Millis request_limit{30'000};       // every REST request of the session
    Millis precheck_limit{1'500};      // the advisory margin pre-check before each order
    Millis order_limit{3'000};         // the order itself: past this its fate is unknown, not failed
    Millis switch_pause{2'000};         // after the account switch request
    Millis drain{2'000};                // then read the stream this long
    Millis drain_read_timeout{500};
    Millis settings_write_pause{500};  // after the route was written over the WebSocket
    net::TcpKeepalive keepalive;        // on the stream's socket
    HandshakeTimings handshake;
    StreamTimings stream;
};

}  // namespace tallyvox::dxtrade
