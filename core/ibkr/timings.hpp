#pragma once
// Every wait of the Interactive Brokers connector. The defaults are the production values;
// tests shorten them.
#include <chrono>

#include "core/ibkr/tws/client.hpp"

namespace tallyvox::ibkr {

using Millis = std::chrono::milliseconds;

struct IbkrTimings {
    Millis position_poll{10'000};     // positions are refreshed this often
    Millis poll_slice{1'000};         // the polling thread looks at the shutdown flag this often
    Millis order_stream_idle{100};    // the order-update loop sleeps this long when nothing waits
    Millis cancel_confirmation{10'000};  // a cancel not confirmed by then is answered as unconfirmed
    tws::ClientOptions client;        // handshake and per-request waits of the TWS client
};

}  // namespace tallyvox::ibkr
