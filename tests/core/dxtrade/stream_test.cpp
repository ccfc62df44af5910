// The stream handshake and the stream thread against a scripted server on loopback, with
// shortened waits.
#include <gtest/gtest.h>

#include "core/dxtrade/handshake.hpp"
#include "core/dxtrade/protocol/headers.hpp"
#include "core/dxtrade/streamer.hpp"
#include "sim/relay/tcp_relay.hpp"
#include "tests/core/dxtrade/scripted_desk.hpp"

using namespace tallyvox;
using namespace tallyvox::dxtrade;
using namespace std::chrono_literals;
using tallyvox::testing::accounts_message;
using tallyvox::testing::frame;
using tallyvox::testing::ScriptedDesk;

namespace {

const std::string kId1 = "11111111-1111-1111-1111-111111111111";
const std::string kId2 = "22222222-2222-2222-2222-222222222222";
const std::string kId3 = "33333333-3333-3333-3333-333333333333";

std::string quote(const std::string& symbol, double bid) {
    return frame(R"({"type":"QUOTE","body":[{"symbol":")" + symbol + R"(","bid":)" + std::to_string(bid) + "}]}");
}

StreamTimings fast_stream() {
    StreamTimings t;
    t.read_timeout = 30ms;
    t.keepalive = 60ms;
    t.refresh = 1h;
    t.first_refresh_head_start = 0ms;
    return t;
}

// Receives until `want` events of type E arrived, skipping others; false when the stream ended
// or nothing came for a long while.
template <class E>
bool receive(Receiver<BrokerEvent>& events, int want, std::vector<E>* kept = nullptr) {
    int seen = 0;
    while (seen < want) {
        BrokerEvent event;
        if (events.recv_for(20s, event) != RecvStatus::Value) return false;
        if (auto* e = std::get_if<E>(&event)) {
            ++seen;
            if (kept) kept->push_back(*e);
        }
    }
    return true;
}

struct OpenStream {
    ws::Handshake handshake;
    EventStream stream;
};

OpenStream open(ScriptedDesk& desk, StreamTimings timings, std::optional<SessionRefresher> refresher = {},
                std::optional<std::string> base_url = {}) {
    HandshakeTimings h;
    h.collect = 5s;
    h.settle = 50ms;
    h.read_timeout = 100ms;
    auto hs = ws::handshake(base_url.value_or(desk.base_url()), "DXSID=s", h);
    EXPECT_TRUE(hs.ok()) << hs.error().display();
    OpenStream out{std::move(*hs), {}};
    DxTradeStreamer streamer(std::move(out.handshake.socket), std::move(refresher), timings);
    auto stream = streamer.start();
    EXPECT_TRUE(stream.ok());
    out.stream = std::move(*stream);
    return out;
}

}  // namespace

TEST(Handshake, SilentServerGivesAnEmptyConnectedState) {
    ScriptedDesk desk;
    desk.start();
    HandshakeTimings t;
    t.collect = 50ms;
    t.read_timeout = 100ms;
    auto hs = ws::handshake(desk.base_url(), "", t);
    ASSERT_TRUE(hs.ok()) << hs.error().display();
    EXPECT_EQ(hs->state.status, "Connected");
    EXPECT_TRUE(hs->state.connected);
    EXPECT_TRUE(hs->state.accounts.empty());
    EXPECT_EQ(hs->tracking_id, "");
}

// Before ACCOUNTS each tracking id replaces the last; while settling only a first one counts.
TEST(Handshake, CollectsUntilAccountsThenSettles) {
    ScriptedDesk desk;
    desk.frames_on_open = [](int) {
        return std::vector<std::string>{"36|" + kId1 + "|", "36|" + kId2 + "|", quote("A", 1),
                                        frame(accounts_message("DX1")), "36|" + kId3 + "|", quote("B", 2)};
    };
    desk.start();
    HandshakeTimings t;
    t.collect = 20s;  // ACCOUNTS ends the collection long before
    t.settle = 300ms;
    t.read_timeout = 50ms;
    auto hs = ws::handshake(desk.base_url(), "", t);
    ASSERT_TRUE(hs.ok()) << hs.error().display();
    EXPECT_EQ(hs->tracking_id, kId2);
    EXPECT_EQ(hs->state.current_account_id(), "DX1");
    EXPECT_EQ(hs->state.prices.size(), 2u);
}

TEST(Handshake, RefusedConnectionIsAWebSocketError) {
    auto hs = ws::handshake("http://127.0.0.1:1", "");
    ASSERT_FALSE(hs.ok());
    EXPECT_EQ(hs.error().kind(), ErrorKind::WebSocketError);
}

// Frames become events in server order; silence becomes Heartbeats and keepalive "X" frames;
// Close ends the stream.
TEST(Streamer, EventsHeartbeatsKeepaliveAndClose) {
    ScriptedDesk desk;
    desk.frames_on_open = [](int) { return std::vector<std::string>{frame(accounts_message("DX1"))}; };
    desk.start();
    auto s = open(desk, fast_stream());

    auto peer = desk.peer();
    peer->send_text(quote("A", 1) + quote("B", 2));
    peer->send_text(R"({"type":"NEWS"}|garbage|)" + quote("C", 3));
    std::vector<events::PriceUpdate> prices;
    ASSERT_TRUE(receive(s.stream.events, 3, &prices));
    EXPECT_EQ(prices[0].quote.symbol, "A");
    EXPECT_EQ(prices[1].quote.symbol, "B");
    EXPECT_EQ(prices[2].quote.symbol, "C");

    EXPECT_TRUE(receive<events::Heartbeat>(s.stream.events, 2));
    EXPECT_TRUE(desk.wait_for([](const auto& r) { return std::count(r.stream_texts.begin(), r.stream_texts.end(), "X") >= 2; }));

    peer->send_close();
    BrokerEvent event;
    RecvStatus status;
    while ((status = s.stream.events.recv_for(20s, event)) == RecvStatus::Value) {
    }
    EXPECT_EQ(status, RecvStatus::Disconnected);
    s.stream.thread.join();
}

TEST(Streamer, DroppedConnectionEndsTheStream) {
    ScriptedDesk desk;
    desk.frames_on_open = [](int) { return std::vector<std::string>{frame(accounts_message("DX1"))}; };
    desk.start();
    auto s = open(desk, fast_stream());
    desk.peer()->drop();
    BrokerEvent event;
    RecvStatus status;
    while ((status = s.stream.events.recv_for(20s, event)) == RecvStatus::Value) {
    }
    EXPECT_EQ(status, RecvStatus::Disconnected);
    s.stream.thread.join();
}

// Once nobody listens, the thread closes the stream at its next heartbeat.
TEST(Streamer, DroppedReceiverEndsTheThread) {
    ScriptedDesk desk;
    desk.frames_on_open = [](int) { return std::vector<std::string>{frame(accounts_message("DX1"))}; };
    desk.start();
    auto s = open(desk, fast_stream());
    s.stream.events.close();
    s.stream.thread.join();
    EXPECT_TRUE(desk.wait_for([](const auto& r) { return r.stream_closes == 1; }));
}

// The HTTP session is refreshed on the stream thread with the session's token, tracking id and
// cookies; the answer's cookies land in the shared jar.
TEST(Streamer, RefreshesTheHttpSession) {
    ScriptedDesk desk;
    desk.frames_on_open = [](int) { return std::vector<std::string>{frame(accounts_message("DX1"))}; };
    desk.start();
    auto cookies = std::make_shared<SharedCookieJar>();
    cookies->jar.merge_set_cookie("DXSID=s1");
    SessionRefresher refresher{desk.base_url(), "tok", "trk", cookies, std::make_shared<SharedAccountId>(), {}};
    auto timings = fast_stream();
    timings.refresh = 200ms;
    timings.first_refresh_head_start = 200ms;  // the first refresh at once
    auto s = open(desk, timings, refresher);

    ASSERT_TRUE(desk.wait_for([](const auto& r) {
        return std::count_if(r.calls.begin(), r.calls.end(), [](const auto& c) { return c.path == "/api/users/settings"; }) >= 2;
    }));
    auto refresh = desk.calls_to("GET", "/api/users/settings").at(0);
    std::vector<std::pair<std::string, std::string>> ours;
    for (const auto& [name, value] : refresh.headers) {
        if (name != "Host" && name != "User-Agent") ours.emplace_back(name, value);
    }
    EXPECT_EQ(ours, (net::HeaderList{{"Accept", "application/json"},
                                     {"X-Requested-With", "XMLHttpRequest"},
                                     {"X-CSRF-Token", "tok"},
                                     {"X-Atmosphere-tracking-id", "trk"},
                                     {"Cookie", "DXSID=s1"},
                                     {"Sec-Fetch-Dest", "empty"},
                                     {"Sec-Fetch-Mode", "cors"},
                                     {"Sec-Fetch-Site", "same-origin"}}));
    EXPECT_EQ(refresh.header("User-Agent"), std::string(kUserAgent));
    {
        std::lock_guard lock(cookies->mutex);
        EXPECT_EQ(cookies->jar.to_header_string(), "DXSID=s1; REFRESHED=1");
    }
    s.stream.events.close();
    s.stream.thread.join();
}

// A server Ping gets a Pong with the same payload, and the stream carries on.
TEST(Streamer, AnswersPingWithItsPayload) {
    ScriptedDesk desk;
    desk.frames_on_open = [](int) { return std::vector<std::string>{frame(accounts_message("DX1"))}; };
    desk.start();
    auto s = open(desk, fast_stream());
    auto peer = desk.peer();
    peer->send_ping("are-you-there");
    EXPECT_TRUE(desk.wait_for([](const auto& r) {
        return std::find(r.controls.begin(), r.controls.end(),
                         std::pair<std::string, std::string>("pong", "are-you-there")) != r.controls.end();
    }));
    peer->send_text(quote("A", 1));
    EXPECT_TRUE(receive<events::PriceUpdate>(s.stream.events, 1));
    s.stream.events.close();
    s.stream.thread.join();
}

// While nothing arrives the client pings; each Pong counts as a frame, so a quiet server that
// answers its Pings keeps the stream for far longer than the loss bound.
TEST(Streamer, PingsWhenQuietAndAPongKeepsTheStream) {
    ScriptedDesk desk;
    desk.frames_on_open = [](int) { return std::vector<std::string>{frame(accounts_message("DX1"))}; };
    desk.start();
    auto timings = fast_stream();
    timings.keepalive = 1h;
    timings.read_timeout = 10ms;
    timings.ping_after = 40ms;
    timings.lost_after = 300ms;
    auto s = open(desk, timings);
    EXPECT_TRUE(desk.wait_for([](const auto& r) {
        return std::count_if(r.controls.begin(), r.controls.end(), [](const auto& c) { return c.first == "ping"; }) >= 12;
    }));
    desk.peer()->send_text(quote("A", 1));
    EXPECT_TRUE(receive<events::PriceUpdate>(s.stream.events, 1));
    s.stream.events.close();
    s.stream.thread.join();
}

// A link that goes silent without an error (TCP open, nothing through, Pings unanswered) ends
// the stream once no frame has come for the loss bound.
TEST(Streamer, ASilentLinkIsLostAfterItsBound) {
    ScriptedDesk desk;
    desk.frames_on_open = [](int) { return std::vector<std::string>{frame(accounts_message("DX1"))}; };
    desk.start();
    const auto port = desk.base_url().substr(desk.base_url().rfind(':') + 1);
    sim::TcpRelay relay(static_cast<uint16_t>(std::stoi(port)));
    auto timings = fast_stream();
    timings.ping_after = 100ms;
    timings.lost_after = 400ms;
    // The bound counts from the last frame, which came before the silence but after this.
    const auto opened_at = std::chrono::steady_clock::now();
    auto s = open(desk, timings, {}, "http://127.0.0.1:" + std::to_string(relay.port()));
    ASSERT_TRUE(receive<events::Heartbeat>(s.stream.events, 1));
    relay.set_silent(true);
    const auto silent_from = std::chrono::steady_clock::now();
    BrokerEvent event;
    RecvStatus status = RecvStatus::Value;
    while (status != RecvStatus::Disconnected && std::chrono::steady_clock::now() - silent_from < 20s) {
        status = s.stream.events.recv_for(20s, event);
    }
    EXPECT_EQ(status, RecvStatus::Disconnected);
    EXPECT_GE(std::chrono::steady_clock::now() - opened_at, 400ms);
    EXPECT_EQ(s.stream.end->reason(), "No data from the DXtrade server for 400 ms");
    s.stream.thread.join();
}

// Each refresh outcome is logged with a time stamp; cookies of any answer are merged.
TEST(SessionRefresher, LogsEachOutcome) {
    struct Case {
        const char* name;
        int status;  // 0: nobody listens
        const char* line;
        const char* cookies;
    } cases[] = {
        {"success", 200, "] [ws] HTTP session refresh: 1 Set-Cookie headers merged\n", "DXSID=s1; REFRESHED=1"},
        {"error status", 500, "] [ws] HTTP session refresh FAILED: HTTP 500 (cookies updated: true)\n",
         "DXSID=s1; REFRESHED=1"},
        {"no answer", 0, "] [ws] HTTP session refresh FAILED: ", "DXSID=s1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDesk desk;
        desk.settings_get_status = c.status;
        desk.start();
        auto cookies = std::make_shared<SharedCookieJar>();
        cookies->jar.merge_set_cookie("DXSID=s1");
        SessionRefresher refresher{c.status ? desk.base_url() : "http://127.0.0.1:1", "tok", "trk", cookies,
                                   std::make_shared<SharedAccountId>(), {}};
        ::testing::internal::CaptureStderr();
        refresher.refresh(5s);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.front(), '[');
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
        if (c.status == 0) {
            EXPECT_TRUE(err.ends_with(" (connection/timeout error)\n")) << err;
        }
        EXPECT_EQ(cookies->jar.to_header_string(), c.cookies);
    }
}
