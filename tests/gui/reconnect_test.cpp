// The session outlives its connection: a lost stream is reconnected with growing waits, the
// screen is brought back in step, and no order goes out while the link is down.
#include <future>
#include <mutex>

#include "gui/lifecycle.hpp"
#include "gui/link_health.hpp"
#include "tests/gui/gui_fixture.hpp"

namespace tallyvox::gui::testing {
namespace {

using namespace std::chrono_literals;

// One connection's stream as the test drives it.
struct Feed {
    // Dropping this sender ends the stream, which is how a test plays a lost connection.
    Sender<BrokerEvent> events;
    // Shared with the stream handed to the session, so a reason told here by the test can be read
    // at the other end.
    std::shared_ptr<StreamEnd> end = std::make_shared<StreamEnd>();
};

class FeedStreamer : public BrokerStreamer {
public:
    FeedStreamer(Receiver<BrokerEvent> events, std::shared_ptr<StreamEnd> end)
        : events_(std::move(events)), end_(std::move(end)) {}
    // Moves the receiver out, so one streamer can be started once. The thread does nothing because
    // the test itself sends the events through Feed.
    Result<EventStream> start() override { return EventStream{std::move(events_), std::thread([] {}), end_}; }

private:
    Receiver<BrokerEvent> events_;
    std::shared_ptr<StreamEnd> end_;
};

class QuietLogger : public OrderRecorder {
public:
    void log_orders(const std::string&, const std::vector<Order>&) override {}
    void shutdown() override {}
    bool finish_within(std::chrono::milliseconds) override { return true; }
};

class ReconnectTest : public CommandFixture {
protected:
    ReconnectTest() {
        state.accounts = {account("A1", true), account("A2", true)};
        state.current_account = state.accounts[0];
        ctx->services.event_wait = 20ms;
        // The first test expects a third attempt although there are only two waits here, so
        // running out of entries must not end the retries.
        ctx->services.reconnect_waits = {1ms, 2ms};
        // Stands in for the real connect, for the first connection and every retry. The mutex
        // covers the counters and feeds, which the test's own thread uses too.
        ctx->services.connect_broker = [this](const Config&) -> Result<BrokerSession> {
            std::lock_guard lock(mutex);
            // Counted before the failure check, so refused attempts are included in
            // connect_count().
            ++connects;
            if (failures_left > 0) {
                --failures_left;
                return Error::io("connection refused");
            }
            auto [tx, rx] = Channel<BrokerEvent>::make();
            // Only a successful connect adds a feed, so feeds.back() is the newest connection that
            // came up.
            feeds.push_back(std::make_shared<Feed>(Feed{std::move(tx)}));
            // Each connection starts from the same fixture state, with A1 as the current account,
            // and shares one broker, whose recorded calls therefore add up across reconnects.
            return BrokerSession{state, broker, std::make_unique<FeedStreamer>(std::move(rx), feeds.back()->end)};
        };
        ctx->services.start_order_logger =
            [](const std::filesystem::path&, Host&) -> std::variant<std::shared_ptr<OrderRecorder>, std::string> {
            return std::shared_ptr<OrderRecorder>(std::make_shared<QuietLogger>());
        };
        Config config;
        config.broker.base_url = "https://dx.example";
        ctx->state->config.set(config);
        // Taken before any session exists. A running session holds further references to ctx, so
        // the count coming back to this value means the session has let go.
        tasks_before = ctx.use_count();
    }
    // Disconnects while the members are still alive, since the connect callback reaches them
    // through this. The result is dropped because a test may have disconnected already.
    ~ReconnectTest() override { (void)call("disconnect"); }

    // Ends the newest connection's stream the way a lost connection does.
    void lose(const std::string& reason) {
        std::shared_ptr<Feed> feed;
        {
            // The lock covers only the copy of the pointer. Ending the stream sets off a
            // reconnect, and that takes the same mutex in connect_broker.
            std::lock_guard lock(mutex);
            feed = feeds.back();
        }
        // The reason is told before the sender is dropped, so a session woken by the end of the
        // stream finds it already there.
        feed->end->tell(reason);
        feed->events.reset();
    }
    std::vector<Json> link_events() {
        std::vector<Json> out;
        for (const auto& e : host.events()) {
            if (e.event == "link-health") out.push_back(Json::parse(e.payload));
        }
        return out;
    }
    bool link_reached(const std::string& state_word) {
        return poll_until([&] {
            // Looks only at the newest event, so a state that passes quickly can be missed. Tests
            // that wait for "lost" use an hour-long wait or a link notice to make it stay.
            auto all = link_events();
            return !all.empty() && all.back()["state"] == state_word;
        });
    }
    int connect_count() {
        std::lock_guard lock(mutex);
        return connects;
    }
    // The session's task has let go of everything once it has ended.
    bool session_task_ended() { return poll_until([&] { return ctx.use_count() == tasks_before; }); }

    AppState state;
    std::mutex mutex;
    int connects = 0;
    int failures_left = 0;
    std::vector<std::shared_ptr<Feed>> feeds;
    long tasks_before = 0;
};

TEST_F(ReconnectTest, ALostStreamIsReconnectedWithAttemptsAndTheScreenBroughtBackInStep) {
    broker->positions = std::vector<Position>{position("AAPL", 100)};
    ASSERT_EQ(call("connect").text, "null");
    // The order bar showed IBM, then MSFT: only MSFT is on screen now.
    ASSERT_TRUE(call("subscribe_quotes", {{"symbols", {"IBM"}}}).ok);
    ASSERT_TRUE(call("subscribe_quotes", {{"symbols", {"MSFT"}}}).ok);
    // The panes follow MSFT's depth and trades, after following IBM's.
    for (const char* command : {"subscribe_depth", "subscribe_timeandsale"}) {
        ASSERT_TRUE(call(command, {{"add", {"IBM"}}, {"remove", Json::array()}}).ok);
        ASSERT_TRUE(call(command, {{"add", {"MSFT"}}, {"remove", {"IBM"}}}).ok);
    }
    // Set before the stream is lost, so that attempts 1 and 2 are refused and attempt 3 succeeds.
    failures_left = 2;
    lose("TWS connection reset by peer");
    ASSERT_TRUE(link_reached("reconnected"));

    std::vector<std::pair<std::string, int>> seen;
    for (const auto& e : link_events()) seen.emplace_back(e["state"], e["attempt"]);
    // Attempt 0 under "lost" is the loss itself; each later "lost" carries the number of the try
    // it belongs to, and "reconnected" repeats the number that succeeded.
    const std::vector<std::pair<std::string, int>> expected{
        {"connected", 0}, {"lost", 0}, {"lost", 1}, {"lost", 2}, {"lost", 3}, {"reconnected", 3}};
    EXPECT_EQ(seen, expected);
    std::vector<std::string> payloads;
    for (const auto& e : host.events()) {
        if (e.event == "link-health") payloads.push_back(e.payload);
    }
    // Index 1 is the first "lost". Its last_data is null because no broker event was sent before
    // the loss.
    EXPECT_EQ(payloads[1], R"({"state":"lost","attempt":0,"last_data":null,"reason":"TWS connection reset by peer"})");
    // One first connect, two refused retries and one that succeeded.
    EXPECT_EQ(connect_count(), 4);

    // Positions and orders are read again, and the quotes on screen asked for again: the order
    // bar's and the open position's; so are the depth and trades the panes follow.
    auto calls = broker->calls();
    // Once for the first connect and once for the reconnect.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "get_positions"), 2);
    // Guards the end() - 3 below against a shorter list.
    ASSERT_GE(calls.size(), 3u);
    // AAPL comes from the open position and MSFT from the order bar. IBM must be missing from all
    // three, since it was replaced before the loss.
    EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
              (std::vector<std::string>{"subscribe_quotes AAPL MSFT", "subscribe_depth +MSFT",
                                        "subscribe_timeandsale +MSFT"}));

    // The new connection's stream reaches the state.
    PriceQuote quote;
    quote.symbol = "NEW";
    ASSERT_TRUE(feeds.back()->events.send(events::PriceUpdate{quote}));
    EXPECT_TRUE(poll_until([&] { return ctx->state->app_state.get()->to_json().find("NEW") != std::string::npos; }));
}

TEST_F(ReconnectTest, TheLastDataTimeIsTheBrokersLastEvent) {
    ASSERT_EQ(call("connect").text, "null");
    // An hour's wait keeps the link at "lost", so no retry adds events while the test reads the
    // last one.
    ctx->services.reconnect_waits = {1h};
    PriceQuote quote;
    quote.symbol = "AAPL";
    ASSERT_TRUE(feeds.back()->events.send(events::PriceUpdate{quote}));
    // Waits until the session has handled the quote; zero means no data yet. Without this the
    // stream could end before the time was recorded.
    ASSERT_TRUE(poll_until([&] { return ctx->state->last_data_ms.load() > 0; }));
    const int64_t last = ctx->state->last_data_ms.load();
    lose("No data from the DXtrade server for 30 s");
    ASSERT_TRUE(link_reached("lost"));
    EXPECT_EQ(link_events().back()["last_data"], last);
}

TEST_F(ReconnectTest, TheAccountTheTraderWasOnIsKept) {
    ASSERT_EQ(call("connect").text, "null");
    ASSERT_EQ(call("switch_account", {{"accountId", "A2"}}).text, "null");
    lose("TWS closed the connection");
    ASSERT_TRUE(link_reached("reconnected"));
    auto calls = broker->calls();
    // Once for the trader's command and once after the reconnect, because the new session starts
    // on A1 again.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "switch_account A2"), 2);
    EXPECT_EQ(ctx->state->app_state.get()->current_account_id(), "A2");
}

// The trader's disconnect while the reconnect reads the screen again is the last word: nothing
// says "reconnected" after it.
TEST_F(ReconnectTest, ADisconnectDuringTheResyncIsTheLastWord) {
    ASSERT_EQ(call("connect").text, "null");
    std::promise<void> resync_started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Installed after the first connect, so that only the resync can be held here. The once_flag
    // sits behind a shared_ptr because it can't be copied or moved, which would make the closure
    // uncopyable.
    broker->set_on_history([&, once = std::make_shared<std::once_flag>()] {
        // A second set_value on the promise would throw, so later history reads must skip this
        // block.
        std::call_once(*once, [&] {
            resync_started.set_value();
            released.wait();
        });
    });
    lose("TWS connection reset by peer");
    // Makes sure the resync is under way, so the disconnect really falls in the middle of it.
    resync_started.get_future().wait();

    // The resync is still held at this point, so the command has to return without waiting for it
    // to finish.
    EXPECT_EQ(call("disconnect").text, "null");
    // Must come before the wait below, as the session can't end while its history read is blocked.
    release.set_value();
    EXPECT_TRUE(session_task_ended());
    std::vector<std::string> states;
    for (const auto& e : link_events()) states.push_back(e["state"]);
    EXPECT_EQ(states, (std::vector<std::string>{"connected", "lost", "lost", "disconnected"}));
    // A link the trader closed does not count as down.
    EXPECT_FALSE(ctx->state->link.get().down);
}

// Every command that trades answers at once while the link is down, and nothing reaches the
// broker, then or after the reconnect.
TEST_F(ReconnectTest, NoOrderGoesOutWhileTheLinkIsDownAndDisconnectStopsTheWait) {
    // An open AAPL position gives the two close commands something to close, so the link is the
    // only reason left to refuse them.
    broker->positions = std::vector<Position>{position("AAPL", 100, "AAPL")};
    ASSERT_EQ(call("connect").text, "null");
    ctx->services.reconnect_waits = {1h};
    lose("TWS connection reset by peer");
    ASSERT_TRUE(link_reached("lost"));

    struct Case {
        const char* command;
        Json args;
    };
    const Case cases[] = {
        {"place_order", {{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "LIMIT"}, {"quantity", 5},
                         {"price", 100.0}, {"tif", "DAY"}}},
        {"close_position", {{"positionCode", "AAPL"}, {"symbol", "AAPL"}}},
        {"close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 0.5}}},
        {"cancel_order", {{"orderChainId", "7"}}},
        {"request_short_locate", {{"symbol", "AAPL"}, {"quantity", 100}, {"destination", "LOC"}}},
        {"accept_short_locate", {{"locateId", "L1"}}},
    };
    for (const auto& c : cases) {
        Answer a = call(c.command, c.args);
        EXPECT_FALSE(a.ok) << c.command;
        // The text given to lose() comes back in the refusal, the same for each command.
        EXPECT_EQ(a.text,
                  "Not sent: the broker link is down (TWS connection reset by peer); nothing is kept to go out later")
            << c.command;
    }
    EXPECT_TRUE(broker->placed_orders().empty());
    for (const auto& made : broker->calls()) {
        // rfind with position 0 matches only at the start of the string, so each test asks whether
        // the recorded call begins with that command.
        EXPECT_TRUE(made.rfind("close_position", 0) != 0 && made.rfind("cancel_order", 0) != 0 &&
                    made.rfind("request_short_locate", 0) != 0)
            << made;
    }

    // "d" during the hour-long wait ends the reconnect at once.
    EXPECT_EQ(call("disconnect").text, "null");
    // Read without polling, so the event must be out before the disconnect command returns.
    EXPECT_EQ(link_events().back()["state"], "disconnected");
    EXPECT_TRUE(session_task_ended());
    // The first retry was still waiting out its hour, so only the original connect was made.
    EXPECT_EQ(connect_count(), 1);
    EXPECT_TRUE(broker->placed_orders().empty());
}

TEST_F(ReconnectTest, TwsLinkNoticesHoldOrdersUntilTheLinkIsBack) {
    ASSERT_EQ(call("connect").text, "null");
    const Json order{{"symbol", "AAPL"}, {"side", "BUY"},  {"orderType", "LIMIT"},
                     {"quantity", 5},    {"price", 100.0}, {"tif", "DAY"}};
    // Both notices that end an outage are tried on one connection, each after a fresh loss.
    for (const char* back : {"IB connection restored, market data lost (1101)", "IB connection restored, data kept (1102)"}) {
        // The notice arrives on a stream that stays open, so the link goes down without a new
        // connect.
        ASSERT_TRUE(feeds.back()->events.send(events::BrokerLink{false, "IB connection lost (1100)"}));
        ASSERT_TRUE(link_reached("lost"));
        EXPECT_EQ(link_events().back()["reason"], "IB connection lost (1100)");
        EXPECT_EQ(call("place_order", order).text,
                  "Not sent: the broker link is down (IB connection lost (1100)); nothing is kept to go out later");
        EXPECT_TRUE(broker->placed_orders().empty());

        // Taken while the link is down, so any growth afterwards comes from the resync.
        const auto reads_before = broker->calls().size();
        ASSERT_TRUE(feeds.back()->events.send(events::BrokerLink{true, back}));
        ASSERT_TRUE(link_reached("reconnected"));
        EXPECT_EQ(link_events().back()["reason"], back);
        EXPECT_GT(broker->calls().size(), reads_before);  // read again
    }
    EXPECT_TRUE(call("place_order", order).ok);
    // Exactly one order: the two refused during the outages were not kept and sent later.
    EXPECT_EQ(broker->placed_orders().size(), 1u);
    EXPECT_EQ(connect_count(), 1);  // the socket stayed up
}

}  // namespace
}  // namespace tallyvox::gui::testing
