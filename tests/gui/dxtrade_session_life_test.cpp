// The session's life against the simulated DXtrade server: a reconnect that cannot return to
// the trader's account trades on no other, and a disconnect during a connect's login closes
// what the login opened.
#include <future>

#include "core/dxtrade/connect.hpp"
#include "gui/session_services.hpp"
#include "sim/relay/tcp_relay.hpp"
#include "tests/gui/gui_fixture.hpp"
#include "tests/gui/quiet_dxtrade.hpp"

namespace tallyvox::gui::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Puts a relay between the page's commands and the simulated server, so a test can cut the link at
// the relay while it changes the server's answers on the simulator itself. Outcomes are read back
// from the host's link-health events, the shared state and the simulator's recorded requests. Two
// tests start from the same held reconnect and leave it by different ways, a later retry or the
// trader's own switch. The last one uses promises to fix the order of a login and a disconnect
// that run on different threads.
const std::string kHeldPrefix = "Reconnected, but account 27072 could not be selected: ";
const std::string kHeldSuffix = "; orders are refused";

// Silence limits are cut to fractions of a second so that a lost link shows quickly. ping_after
// has to stay below lost_after, or a quiet but healthy link would be given up before a ping could
// prove it alive.
Result<BrokerSession> connect_fast(const Config& config) {
    dxtrade::ConnectOptions o = quick_connect_options();
    o.timings.stream.ping_after = 100ms;
    o.timings.stream.lost_after = 400ms;
    return dxtrade::connect(config, o);
}

class DxTradeSessionLife : public CommandFixture {
protected:
    void SetUp() override {
        simulator = start_quiet_dxtrade();
        // The relay needs the simulator's port, so the simulator starts first. The base URL below
        // names the relay's port, not the simulator's; otherwise drop() would not touch the
        // session.
        relay = std::make_unique<sim::TcpRelay>(simulator->port());
        ctx->services.event_wait = 50ms;
        ctx->services.reconnect_waits = {10ms, 20ms, 40ms};
        ctx->services.connect_broker = connect_fast;
        ctx->services.start_order_logger = production_services().start_order_logger;
        Config config;
        config.broker.base_url = "http://127.0.0.1:" + std::to_string(relay->port());
        config.account.id = "27071";
        config.account.allow_live = true;
        ctx->state->config.set(config);
    }
    // The disconnect comes first, while both ends still exist, and its answer is ignored because a
    // test may have disconnected already. The relay then goes before the server it forwards to.
    void TearDown() override {
        (void)call("disconnect");
        relay.reset();
        simulator->stop();
    }

    std::vector<json> link_events() {
        std::vector<json> out;
        for (const auto& e : host.events()) {
            if (e.event == "link-health") out.push_back(json::parse(e.payload));
        }
        return out;
    }
    // Returns the first event of this state at index `skip` or later, or nullopt when polling
    // gives up. Callers pass the event count taken before they act: with 3 events seen, the search
    // starts at index 3, so an older event of the same state cannot satisfy the wait.
    std::optional<json> wait_link(const std::string& state, size_t skip) {
        std::optional<json> found;
        poll_until([&] {
            auto all = link_events();
            for (size_t i = skip; i < all.size(); ++i) {
                if (all[i]["state"] == state) {
                    found = all[i];
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // The accounts the simulator received orders of this quantity for.
    std::vector<std::string> order_accounts(int quantity) {
        std::vector<std::string> accounts;
        for (const auto& r : simulator->records()) {
            if (r.value("kind", "") != "http" || r.value("path", "") != "/api/orders/single") continue;
            auto body = json::parse(r.value("body", ""));
            // The quantity serves as the order's identity, so a test must give each order its own
            // (31 and 32, or 41). The match is signed, and sells reach the server with negative
            // quantities, so a positive argument finds buys.
            if (body.value("quantity", 0.0) == quantity) accounts.push_back(body.value("accountId", ""));
        }
        return accounts;
    }
    static json buy(int quantity) {
        return {{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "LIMIT"}, {"quantity", quantity},
                {"price", 100.0},   {"tif", "DAY"}};
    }
    // Reads through the state without checking that there is one, so it may be called only after a
    // connect has succeeded. A state with no current account gives an empty string.
    std::string current_account() { return ctx->state->app_state.get()->current_account_id().value_or(""); }

    // The trader is on 27072 when the link drops, and the server refuses to switch back to it.
    json reconnect_onto_another_account() {
        EXPECT_TRUE(call("connect").ok);
        EXPECT_EQ(call("switch_account", {{"accountId", "27072"}}).text, "null");
        // Set after the trader's switch to 27072 has gone through and before the link drops, so
        // that the refusal meets the reconnect's attempt to return and not the trader's own
        // switch.
        simulator->set_switch_status(500, "27072");
        const size_t seen = link_events().size();
        relay->drop();
        auto held = wait_link("account_held", seen);
        EXPECT_TRUE(held);
        // On a missed event the caller gets an empty object, so its checks fail on an empty reason
        // and nothing is dereferenced.
        return held.value_or(json::object());
    }

    std::unique_ptr<sim::Simulator> simulator;
    std::unique_ptr<sim::TcpRelay> relay;
};

TEST_F(DxTradeSessionLife, AReconnectOnAnotherAccountRefusesOrdersUntilTheSwitchBackSucceeds) {
    const json held = reconnect_onto_another_account();
    const std::string reason = held.value("reason", "");
    EXPECT_EQ(reason.rfind(kHeldPrefix, 0), 0u) << reason;
    // The length test requires some text between prefix and suffix, the cause of the refusal.
    // Being evaluated first, it also keeps the unsigned subtraction in the next line from wrapping
    // on a short reason.
    EXPECT_TRUE(reason.size() > kHeldPrefix.size() + kHeldSuffix.size() &&
                reason.compare(reason.size() - kHeldSuffix.size(), kHeldSuffix.size(), kHeldSuffix) == 0)
        << reason;
    EXPECT_EQ(current_account(), "27071");  // the screen shows the account the session is on

    Answer refused = call("place_order", buy(31));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text.rfind("Not sent: " + kHeldPrefix, 0), 0u) << refused.text;

    // A later try succeeds once the server lets the switch through.
    const size_t seen = link_events().size();
    // The event count above is taken before the refusal is lifted, because a retry may succeed at
    // once.
    simulator->set_switch_status(0);
    ASSERT_TRUE(wait_link("reconnected", seen));
    EXPECT_EQ(current_account(), "27072");
    Answer placed = call("place_order", buy(32));
    ASSERT_TRUE(placed.ok) << placed.text;
    ASSERT_TRUE(poll_until([&] { return !order_accounts(32).empty(); }));
    // Comparing the whole list checks two things together: the order went to 27072, and it arrived
    // once.
    EXPECT_EQ(order_accounts(32), std::vector<std::string>{"27072"});
    EXPECT_TRUE(order_accounts(31).empty());
}

TEST_F(DxTradeSessionLife, TheTradersSwitchEndsTheHold) {
    (void)reconnect_onto_another_account();
    const size_t seen = link_events().size();
    // The session is already on 27071, yet choosing it explicitly is what ends the hold. The
    // server still refuses 27072 here, so the "reconnected" event cannot come from a retry that
    // got back there.
    EXPECT_EQ(call("switch_account", {{"accountId", "27071"}}).text, "null");
    auto back = wait_link("reconnected", seen);
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)["reason"], "Account 27071 selected by the trader");
    Answer placed = call("place_order", buy(41));
    ASSERT_TRUE(placed.ok) << placed.text;
    ASSERT_TRUE(poll_until([&] { return !order_accounts(41).empty(); }));
    EXPECT_EQ(order_accounts(41), std::vector<std::string>{"27071"});
    // The tries to return to 27072 have stopped: the link stays as the trader left it.
    EXPECT_EQ(link_events().back()["state"], "reconnected");
}

TEST_F(DxTradeSessionLife, DisconnectDuringTheLoginClosesTheNewSession) {
    std::promise<void> login_started;
    std::promise<void> go_on;
    std::shared_future<void> may_go_on = go_on.get_future().share();
    // Signals that the login has begun, then blocks until the test lets it go on. It captures
    // locals by reference, so the connect must finish before the test returns, and a second call
    // would throw because a promise can be set only once.
    ctx->services.connect_broker = [&](const Config& config) {
        login_started.set_value();
        may_go_on.wait();
        return connect_fast(config);
    };
    // The connect runs on its own thread because its answer cannot come until go_on is set, which
    // this thread does only after the disconnect.
    auto connecting = std::async(std::launch::async, [&] { return call("connect"); });
    login_started.get_future().wait();
    EXPECT_EQ(call("disconnect").text, "null");
    go_on.set_value();

    Answer connected = connecting.get();
    EXPECT_FALSE(connected.ok);
    EXPECT_EQ(connected.text, "Connect stopped: the trader disconnected");
    // The login's stream was opened, and closed again.
    ASSERT_TRUE(poll_until([&] {
        for (const auto& r : simulator->records()) {
            if (r.value("kind", "") == "ws_open") return true;
        }
        return false;
    }));
    // Zero open streams is also true before the login opens one, so the wait for "ws_open" has to
    // come first for this to prove a close.
    EXPECT_TRUE(simulator->wait_for_streams(0, 20s));
    EXPECT_FALSE(ctx->state->connected.get());
    EXPECT_FALSE(broker_of(*ctx->state));
    for (const auto& e : host.events()) {
        if (e.event == "connection-status") EXPECT_EQ(json::parse(e.payload)["connected"], false) << e.payload;
    }
    EXPECT_EQ(link_events().back()["state"], "disconnected");
}

}  // namespace
}  // namespace tallyvox::gui::testing
