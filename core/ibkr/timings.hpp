#pragma once
// Every wait of the Interactive Brokers connector. The defaults are the production values;
// tests shorten them.
#include <chrono>

#include "core/ibkr/tws/client.hpp"

namespace tallyvox::ibkr {

using Millis = std::chrono::milliseconds;

struct IbkrTimings {
    Millis position_poll{30'000};     // the whole positions list is asked for again this often, as a check
    Millis poll_slice{1'000};         // the stream threads look at the shutdown flag this often
    Millis order_stream_idle{100};    // the order-update loop sleeps this long when nothing waits
    Millis cancel_confirmation{10'000};  // a cancel not confirmed by then is answered as unconfirmed
    Millis held_client_id_wait{1'000};   // between asks for a client id TWS still holds
    tws::ClientOptions client;        // handshake and per-request waits of the TWS client
};

}  // namespace tallyvox::ibkr
