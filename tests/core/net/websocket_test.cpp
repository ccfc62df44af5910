/*
 * Exercises the WebSocket client over real connections to a simulated server on 127.0.0.1. The
 * server's hooks write what they see into ServerSide's fields under one mutex and wake whoever is
 * waiting, so a test can act on one end and wait for the effect on the other. A test connects
 * first, then takes peer() to speak for the server, reads through next() and checks the server's
 * view with saw(). Failed connects, wrong certificates, closes and dropped connections are told
 * apart by the kind of result they give.
 */
#include "core/net/websocket.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "sim/dxtrade/server.hpp"
#include "tests/core/net/raw_http_server.hpp"
#include "tests/support/test_ca.hpp"

namespace tallyvox::net {
namespace {

using namespace std::chrono_literals;
using Kind = WsRead::Kind;

// A WebSocket server whose side of the conversation the test drives and watches.
class ServerSide {
public:
    explicit ServerSide(sim::ServerOptions options = {}) {
        sim::ServerHooks hooks;
        // Returning nullopt gives no answer of its own and lets the upgrade go ahead; the copied
        // call keeps the request for later checks.
        hooks.on_upgrade = [this](const sim::HttpCall& call) -> std::optional<sim::HttpAnswer> {
            std::lock_guard lock(mutex_);
            upgrade_ = call;
            return std::nullopt;
        };
        // A later stream replaces the earlier one, so peer() speaks to the newest.
        hooks.on_stream_open = [this](const std::shared_ptr<sim::StreamPeer>& peer, const sim::HttpCall&) {
            std::lock_guard lock(mutex_);
            peer_ = peer;
            cv_.notify_all();
        };
        hooks.on_stream_text = [this](std::uint64_t, const std::string& text) { note("text:" + text); };
        // Control events share one list with text, told apart by the prefix: a pong carrying abc
        // is stored as pong:abc.
        hooks.on_stream_control = [this](std::uint64_t, const char* kind, const std::string& payload) {
            note(std::string(kind) + ":" + payload);
        };
        hooks.on_stream_closed = [this](std::uint64_t, const std::string&) { note("closed"); };
        auto started = sim::Server::start(options, hooks);
        if (!started) throw std::runtime_error(started.error().display());
        server_ = std::move(started.value());
    }
    ~ServerSide() {
        // The server stops first, while the fields its hooks write to still exist.
        server_->stop();
        peer_.reset();
    }

    std::string url(const std::string& path = "/ws?x=1") const {
        return std::string(server_->tls() ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(server_->port()) + path;
    }
    sim::StreamPeer& peer() {
        std::unique_lock lock(mutex_);
        // The client may be connected before the stream hook has run, so this waits up to ten
        // seconds. The reference stays good while peer_ holds the same stream.
        cv_.wait_for(lock, 10s, [&] { return peer_ != nullptr; });
        if (!peer_) throw std::runtime_error("no stream opened");
        return *peer_;
    }
    sim::HttpCall upgrade() {
        std::lock_guard lock(mutex_);
        return upgrade_;
    }
    // Waits until the server has seen this event (an exact "kind:payload" text).
    bool saw(const std::string& event) {
        std::unique_lock lock(mutex_);
        // Events are never removed, so one that came before the call is found at once, and asking
        // twice finds the same one. The result is false after ten seconds without it.
        return cv_.wait_for(lock, 10s, [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
    }

private:
    void note(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
    std::shared_ptr<sim::StreamPeer> peer_;
    sim::HttpCall upgrade_;
    std::unique_ptr<sim::Server> server_;
};

// Reads until something other than a time-out arrives (bounded).
WsRead next(WebSocket& ws) {
    // One read with a longer limit, which stays set on ws afterwards. If nothing comes in that
    // time the caller gets the time-out and its check fails.
    ws.set_read_timeout(10s);
    return ws.read();
}

TEST(WebSocket, SendsUpgradeHeadersInTheGivenOrder) {
    ServerSide server;
    HeaderList headers = {{"Host", "example.test:443"},       {"Cookie", "a=1; b=2"},
                          {"Origin", "https://example.test"}, {"Connection", "Upgrade"},
                          {"Upgrade", "websocket"},           {"Sec-WebSocket-Version", "13"},
                          {"Sec-WebSocket-Key", "placeholder"}};
    auto ws = WebSocket::connect(server.url(), headers);
    ASSERT_TRUE(ws.ok()) << ws.error().display();
    // No wait is needed: the server's hook runs before it answers the upgrade, so the call is
    // stored once connect succeeds.
    auto call = server.upgrade();
    EXPECT_EQ(call.target, "/ws?x=1");
    ASSERT_EQ(call.headers.size(), headers.size());
    for (size_t i = 0; i < headers.size(); ++i) {
        EXPECT_EQ(call.headers[i].first, headers[i].first);
        // The client puts a key of its own in place of the given one but keeps its position; the
        // other values must arrive unchanged.
        if (headers[i].first != "Sec-WebSocket-Key") {
            EXPECT_EQ(call.headers[i].second, headers[i].second);
        }
    }
    const std::string& key = call.headers.back().second;
    EXPECT_EQ(key.size(), 24u);  // 16 bytes in Base64
    EXPECT_NE(key, "placeholder");
}

TEST(WebSocket, ReadTimeOutLeavesTheConnectionUsable) {
    ServerSide server;
    auto ws = WebSocket::connect(server.url(), {});
    ASSERT_TRUE(ws.ok()) << ws.error().display();
    auto& peer = server.peer();

    ws.value()->set_read_timeout(30ms);
    EXPECT_EQ(ws.value()->read().kind, Kind::Timeout);
    EXPECT_EQ(ws.value()->read().kind, Kind::Timeout);
    // A keepalive goes out while the timed-out read is still pending underneath.
    ASSERT_TRUE(ws.value()->send_text("X").ok());
    ASSERT_TRUE(server.saw("text:X"));
    peer.send_text("12|first frame");
    peer.send_text("second");
    auto first = next(*ws.value());
    EXPECT_EQ(first.kind, Kind::Text);
    EXPECT_EQ(first.data, "12|first frame");
    EXPECT_EQ(next(*ws.value()).data, "second");
}

TEST(WebSocket, AnswersPingsAndReportsThem) {
    ServerSide server;
    auto ws = WebSocket::connect(server.url(), {});
    ASSERT_TRUE(ws.ok()) << ws.error().display();
    server.peer().send_ping("abc");
    auto ping = next(*ws.value());
    EXPECT_EQ(ping.kind, Kind::Ping);
    EXPECT_EQ(ping.data, "abc");
    server.peer().send_text("after");
    EXPECT_EQ(next(*ws.value()).data, "after");
    // The client sends the pong itself, with the ping's payload; the test does nothing but read.
    EXPECT_TRUE(server.saw("pong:abc"));
}

TEST(WebSocket, EndsOnServerCloseAndOnDroppedConnection) {
    {
        ServerSide server;
        auto ws = WebSocket::connect(server.url(), {});
        ASSERT_TRUE(ws.ok()) << ws.error().display();
        server.peer().send_text("last");
        server.peer().send_close();
        // Text sent before the close must still be delivered, and Closed comes after it.
        EXPECT_EQ(next(*ws.value()).data, "last");
        EXPECT_EQ(next(*ws.value()).kind, Kind::Closed);
        EXPECT_FALSE(ws.value()->is_open());
        EXPECT_FALSE(ws.value()->send_text("X").ok());
        ws.value()->close();
    }
    {
        ServerSide server;
        auto ws = WebSocket::connect(server.url(), {});
        ASSERT_TRUE(ws.ok()) << ws.error().display();
        server.peer().drop();
        auto read = next(*ws.value());
        EXPECT_EQ(read.kind, Kind::Error);
        EXPECT_FALSE(read.data.empty());
        // The error stays: another read reports it again instead of waiting.
        EXPECT_EQ(ws.value()->read().kind, Kind::Error);
    }
}

TEST(WebSocket, ClosesWithoutACode) {
    ServerSide server;
    auto ws = WebSocket::connect(server.url(), {});
    ASSERT_TRUE(ws.ok()) << ws.error().display();
    ws.value()->set_read_timeout(20ms);
    EXPECT_EQ(ws.value()->read().kind, Kind::Timeout);  // leaves a read pending
    ws.value()->close();
    // The server notes a close without a status code as 0.
    EXPECT_TRUE(server.saw("close:0"));
    EXPECT_TRUE(server.saw("closed"));
    EXPECT_FALSE(ws.value()->is_open());
}

TEST(WebSocket, ChecksCertificates) {
    const auto& ca = testing::test_ca();
    sim::ServerOptions tls;
    tls.cert_file = ca.cert();
    tls.key_file = ca.key();
    ServerSide server(tls);
    struct Case {
        std::string ca_file;
        bool trusted;
    };
    // One server serves both cases and just the CA file differs, so the outcome rests on that
    // alone.
    for (const Case& c : {Case{ca.ca(), true}, Case{ca.untrusted_ca(), false}}) {
        WebSocketOptions options;
        options.ca_file = c.ca_file;
        auto ws = WebSocket::connect(server.url(), {}, options);
        EXPECT_EQ(ws.ok(), c.trusted) << c.ca_file << (ws.ok() ? "" : ": " + ws.error().text());
        if (ws.ok()) {
            server.peer().send_text("secure");
            EXPECT_EQ(next(*ws.value()).data, "secure");
        } else {
            EXPECT_EQ(ws.error().kind(), ErrorKind::WebSocketError);
            EXPECT_NE(ws.error().text().find("certificate verify failed"), std::string::npos) << ws.error().text();
        }
    }
}

TEST(WebSocket, ConnectFailures) {
    ServerSide server;
    struct Case {
        std::string url;
        HeaderList headers;
        const char* text_start;  // nullptr: any text
    };
    int closed_port;
    {
        ServerSide gone;
        // A url with an empty path ends in the port, so the text after the last colon is the
        // number. The server is gone at the end of the block, which leaves the port closed.
        closed_port = std::stoi(gone.url("").substr(gone.url("").rfind(':') + 1));
    }
    testing::RawHttpServer never_upgrades("", /*hang=*/true);
    // A line break in a header value would start a second header, so the request is refused while
    // it is built, as is a URL that is not ws or wss. The other two cases fail on the connection.
    for (const Case& c : {Case{server.url(), {{"Cookie", "a=1\r\nX-Evil: 1"}}, "Failed to build WS request: "},
                          Case{"ws://127.0.0.1:" + std::to_string(never_upgrades.port()) + "/", {}, nullptr},
                          Case{"http://127.0.0.1/", {}, "Failed to build WS request: "},
                          Case{"ws://127.0.0.1:" + std::to_string(closed_port) + "/", {}, nullptr}}) {
        WebSocketOptions options;
        // Keeps the server that does not upgrade from holding the test up for longer.
        options.connect_time_limit = 200ms;
        auto ws = WebSocket::connect(c.url, c.headers, options);
        ASSERT_FALSE(ws.ok()) << c.url;
        EXPECT_EQ(ws.error().kind(), ErrorKind::WebSocketError);
        if (c.text_start) {
            EXPECT_EQ(ws.error().text().rfind(c.text_start, 0), 0u) << ws.error().text();
        }
    }
}

}  // namespace
}  // namespace tallyvox::net
