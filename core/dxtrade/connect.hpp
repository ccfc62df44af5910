#pragma once
// Opening a DXtrade session: login with the cookie session and CSRF token, the stream and the
// first state, the configured account, the live-account guard and the default stock route.
#include <functional>
#include <optional>
#include <string>

#include "core/broker.hpp"
#include "core/config.hpp"
#include "core/credentials.hpp"
#include "core/dxtrade/timings.hpp"

namespace tallyvox::dxtrade {

struct ConnectOptions {
    // Where the user name and password come from; the keyring in production.
    std::function<Result<Credentials>()> credentials = load_credentials;
    ConnectTimings timings;
    // A PEM file of extra trust roots for both HTTPS and wss (a private or test CA). Certificates
    // are always verified.
    std::optional<std::string> ca_file;
};

// Blocking (about 5 s plus one or two stream handshakes); run it off the user-interface thread.
// Reads broker.base_url, account.id and account.allow_live from `config` and the credentials
// from options.credentials. On success the session's state holds the accounts, current account,
// first metrics and short-locate lists; its handle is a DxTradeHandle and its streamer a
// DxTradeStreamer, started later by the caller.
Result<BrokerSession> connect(const Config& config, const ConnectOptions& options = {});

}  // namespace tallyvox::dxtrade
