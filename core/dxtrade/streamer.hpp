#pragma once
// The DXtrade event stream: one thread that reads the WebSocket, turns every message into broker
// events, keeps the connection alive and refreshes the HTTP session.
#include <memory>
#include <optional>
#include <string>

#include "core/broker.hpp"
#include "core/dxtrade/handle.hpp"
#include "core/dxtrade/timings.hpp"
#include "core/net/http_client.hpp"
#include "core/net/websocket.hpp"

namespace tallyvox::dxtrade {

// Keeps the server's HTTP session alive while only the stream is used.
struct SessionRefresher {
    std::string base_url;
    std::string csrf_token;
    std::string tracking_id;
    std::shared_ptr<SharedCookieJar> cookies;
    std::shared_ptr<SharedAccountId> account_id;
    std::optional<std::string> ca_file;
    // The session's client, whose idle connection the next order takes: the refresh, every
    // couple of minutes, keeps that connection from going cold. None: a client of its own.
    std::shared_ptr<net::HttpClient> client;

    // GET {base_url}/api/users/settings; merges the answer's cookies and logs the outcome. A
    // failed request leaves the session as it was; a 401 means the server has ended it.
    enum class Outcome { Renewed, Failed, Expired };
    Outcome refresh(std::chrono::milliseconds time_limit) const;
};

class DxTradeStreamer : public BrokerStreamer {
public:
    DxTradeStreamer(std::unique_ptr<net::WebSocket> socket, std::optional<SessionRefresher> refresher,
                    StreamTimings timings = {});

    // The thread owns the socket from here on. It sends Heartbeat for every read time-out, sends
    // a Ping once nothing has arrived for ping_after, and ends on Close, a read error, a closed
    // channel, a session refresh answered 401, or when no frame of any kind has arrived for
    // lost_after. The stream's end says which.
    Result<EventStream> start() override;

private:
    std::unique_ptr<net::WebSocket> socket_;
    std::optional<SessionRefresher> refresher_;
    StreamTimings timings_;
};

}  // namespace tallyvox::dxtrade
