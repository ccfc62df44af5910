#pragma once
// Opening an Interactive Brokers session through TWS / IB Gateway.
#include <cstdint>
#include <string>

#include "core/broker.hpp"
#include "core/config.hpp"
#include "core/ibkr/timings.hpp"

namespace tallyvox::ibkr {

inline constexpr const char* kDefaultGatewayAddress = "127.0.0.1:4002";
inline constexpr int32_t kDefaultClientId = 2001;
// Client ids tried in turn while TWS answers that the id is in use (TWS takes 32 clients).
inline constexpr int kClientIdAttempts = 32;

struct ConnectOptions {
    IbkrTimings timings;
    // How many client ids are tried while TWS answers that the id is in use.
    int client_id_attempts = kClientIdAttempts;
    // TWS keeps the id of a connection that dropped uncleanly for a while. A reconnect asks for
    // the id its session held this many more times (timings.held_client_id_wait apart) before
    // it moves on to the next ids: orders placed under the old id can be cancelled only by it.
    int held_id_retries = 0;
};

// Blocking (up to the client's connect timeout plus the first requests); run it off the
// user-interface thread. Reads broker.gateway_address ("host:port", default 127.0.0.1:4002),
// broker.client_id (default 2001), account.id and account.allow_live from `config`. Every
// connect uses the configured client id, or the next ones while TWS says an id is in use.
// On success the session's state holds the managed accounts, the current account and, when TWS
// had them, the current account's positions, open orders and metrics; its handle is an
// IbkrHandle and its streamer an IbkrStreamer, started later by the caller. Errors are
// ConfigError texts, or LiveAccountGuard for a live account while allow_live is false.
Result<BrokerSession> connect(const Config& config, const ConnectOptions& options = {});

// The hint appended to a failed connection, chosen by why the client could not connect.
std::string connection_hint(tws::ConnectFailure failure);

}  // namespace tallyvox::ibkr
