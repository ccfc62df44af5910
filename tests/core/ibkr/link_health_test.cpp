// A TWS connection that dies without a word is found out: a quiet socket is probed with a
// current-time request, and a link that swallows the probe, or resets, ends the connection.
#include <gtest/gtest.h>

#include <thread>

#include "core/ibkr/tws/client.hpp"
#include "sim/relay/tcp_relay.hpp"
#include "sim_fixture.hpp"

namespace tws = tallyvox::ibkr::tws;
namespace simtws = tallyvox::sim::tws;
using tallyvox::sim::TcpRelay;
using namespace ibkr_test;
using Clock = std::chrono::steady_clock;

namespace {

tws::ClientOptions probing(std::chrono::milliseconds idle, std::chrono::milliseconds answer) {
    tws::ClientOptions o;
    o.connect_timeout = kPatience;
    o.request_timeout = kPatience;
    o.idle_probe = idle;
    o.probe_answer = answer;
    return o;
}

}  // namespace

TEST(TwsLinkHealth, AQuietConnectionIsProbedAndKeptWhileTwsAnswers) {
    simtws::TwsSim sim(sim_options());
    auto client = tws::Client::connect("127.0.0.1", sim.port(), 21, probing(50ms, 200ms));
    ASSERT_TRUE(client) << client.error().text();
    // Each answered probe restarts the quiet time; the connection outlives many probe bounds.
    EXPECT_TRUE(sim.wait_for_count(49, 10, kPatience));
    EXPECT_TRUE((*client)->connected()) << (*client)->close_reason();

    // A probe's answer never reaches a positions fetch, whose own current-time answer marks
    // where its records begin.
    for (int i = 0; i < 5; ++i) {
        auto sub = (*client)->positions();
        ASSERT_TRUE(sub) << sub.error().text();
        tws::Incoming m;
        int times = 0;
        while (sub->next(kPatience, m) == tws::Subscription::Status::Message) {
            if (std::holds_alternative<tws::CurrentTime>(m)) ++times;
            if (std::holds_alternative<tws::PositionEnd>(m)) break;
        }
        EXPECT_EQ(times, 1) << "fetch " << i;
    }
}

TEST(TwsLinkHealth, ALinkThatGoesSilentIsLostWithinItsBound) {
    simtws::TwsSim sim(sim_options());
    TcpRelay relay(sim.port());
    // The bounds count from the last arrival, which came before the silence but after this.
    const auto connecting_at = Clock::now();
    auto client = tws::Client::connect("127.0.0.1", relay.port(), 22, probing(100ms, 300ms));
    ASSERT_TRUE(client) << client.error().text();
    relay.set_silent(true);
    ASSERT_TRUE(poll_until([&] { return !(*client)->connected(); }));
    EXPECT_GE(Clock::now() - connecting_at, 400ms);
    EXPECT_NE((*client)->close_reason().find("TWS did not answer within 300 ms"), std::string::npos)
        << (*client)->close_reason();
    // Every request waiting on the connection ends with it.
    auto after = (*client)->managed_accounts();
    EXPECT_FALSE(after);
}

TEST(TwsLinkHealth, AResetLinkIsLostAtOnce) {
    simtws::TwsSim sim(sim_options());
    TcpRelay relay(sim.port());
    // Probes far off: only the reset itself can end the connection here.
    auto client = tws::Client::connect("127.0.0.1", relay.port(), 23, probing(std::chrono::hours(1), 1h));
    ASSERT_TRUE(client) << client.error().text();
    auto updates = (*client)->order_updates();
    ASSERT_TRUE(updates);
    relay.drop();
    tws::Incoming m;
    EXPECT_EQ(updates->next(kPatience, m), tws::Subscription::Status::Ended);
    EXPECT_FALSE((*client)->connected());
    EXPECT_EQ((*client)->close_reason(), "TWS connection reset by peer");
}

TEST(TwsLinkHealth, AMessageThatNeverCompletesIsALostLinkWhileBytesKeepComing) {
    auto options = sim_options();
    options.market_interval = 10ms;  // quotes keep flowing all the time
    simtws::TwsSim sim(options);
    auto client = tws::Client::connect("127.0.0.1", sim.port(), 24, probing(200ms, 300ms));
    ASSERT_TRUE(client) << client.error().text();
    auto stream = (*client)->market_data_stream();
    ASSERT_TRUE(stream);
    ASSERT_TRUE((*client)->request_quotes(tws::StockContract{"AAPL"}));
    tws::Incoming m;
    ASSERT_EQ(stream->next(kPatience, m), tws::Subscription::Status::Message);
    // A length of 8 MiB (under the cap) of which only a few bytes ever come: every later message
    // is swallowed into it.
    sim.inject(std::string("\x00\x80\x00\x00" "1\0" "6\0", 8));
    ASSERT_TRUE(poll_until([&] { return !(*client)->connected(); }));
    EXPECT_NE((*client)->close_reason().find("without a whole message"), std::string::npos)
        << (*client)->close_reason();
}
