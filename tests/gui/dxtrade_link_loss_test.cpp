// A DXtrade session through a relay that breaks the link the way networks and servers do: the
// page hears of the loss, the program reconnects once the server is back, and an order sent
// afterwards reaches the server exactly once, while one tried during the outage never does.
#include "core/dxtrade/connect.hpp"
#include "gui/session_services.hpp"
#include "sim/relay/tcp_relay.hpp"
#include "tests/gui/gui_fixture.hpp"
#include "tests/gui/quiet_dxtrade.hpp"

namespace tallyvox::gui::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class DxTradeLinkLoss : public CommandFixture {
protected:
    void SetUp() override {
        simulator = start_quiet_dxtrade();
        relay = std::make_unique<sim::TcpRelay>(simulator->port());

        ctx->services.event_wait = 50ms;
        ctx->services.reconnect_waits = {10ms, 20ms, 40ms};
        ctx->services.connect_broker = [](const Config& config) {
            dxtrade::ConnectOptions o = quick_connect_options();
            o.timings.stream.ping_after = 100ms;
            o.timings.stream.lost_after = 400ms;
            o.timings.stream.refresh = 150ms;
            o.timings.stream.first_refresh_head_start = 0ms;
            o.timings.stream.refresh_request_limit = 300ms;
            return dxtrade::connect(config, o);
        };
        ctx->services.start_order_logger = production_services().start_order_logger;

        Config config;
        config.broker.base_url = "http://127.0.0.1:" + std::to_string(relay->port());
        config.account.id = "27071";
        ctx->state->config.set(config);
    }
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
    // Waits for a "link-health" of this state (and at least this attempt) after the first `skip`.
    std::optional<json> wait_link(const std::string& state, int attempt = 0, size_t skip = 0) {
        std::optional<json> found;
        poll_until([&] {
            auto all = link_events();
            for (size_t i = skip; i < all.size(); ++i) {
                if (all[i]["state"] == state && all[i]["attempt"] >= attempt) {
                    found = all[i];
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    size_t orders_of(double quantity) {
        size_t n = 0;
        for (const auto& r : simulator->records()) {
            if (r.value("kind", "") != "http" || r.value("path", "") != "/api/orders/single") continue;
            if (json::parse(r.value("body", "")).value("quantity", 0.0) == quantity) ++n;
        }
        return n;
    }
    static json buy(int quantity) {
        return {{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "LIMIT"}, {"quantity", quantity},
                {"price", 100.0},   {"tif", "DAY"}};
    }

    std::unique_ptr<sim::Simulator> simulator;
    std::unique_ptr<sim::TcpRelay> relay;
};

struct DxFault {
    const char* name;
    std::function<void(sim::Simulator&, sim::TcpRelay&)> break_link;
    std::function<void(sim::Simulator&, sim::TcpRelay&)> restore;
    int restore_after_attempt;  // the server comes back once this reconnect attempt has begun
    const char* reason;         // what the loss is reported as (a prefix)
};

TEST_F(DxTradeLinkLoss, EachFaultIsSeenReconnectedAndTradedThroughOnce) {
    const DxFault faults[] = {
        {"reset", [](auto&, auto& r) { r.drop(); }, [](auto&, auto&) {}, 0, "DXtrade stream error"},
        {"silence", [](auto&, auto& r) { r.set_silent(true); }, [](auto&, auto& r) { r.set_silent(false); }, 0,
         "No data from the DXtrade server for 400 ms"},
        {"refused for a while",
         [](auto&, auto& r) {
             r.set_refusing(true);
             r.drop();
         },
         [](auto&, auto& r) { r.set_refusing(false); }, 2, "DXtrade stream error"},
        {"401 on the session refresh", [](auto& s, auto&) { s.set_refresh_unauthorized(true); },
         [](auto& s, auto&) { s.set_refresh_unauthorized(false); }, 0, "DXtrade session expired (401 on refresh)"},
    };
    Answer connected = call("connect");
    ASSERT_TRUE(connected.ok) << connected.text;
    int quantity = 10;
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.name);
        const size_t seen = link_events().size();
        fault.break_link(*simulator, *relay);
        auto lost = wait_link("lost", 0, seen);
        ASSERT_TRUE(lost);
        EXPECT_EQ((*lost)["reason"].get<std::string>().rfind(fault.reason, 0), 0u) << *lost;

        // The trader's order during the outage is refused at once.
        const int refused_quantity = ++quantity;
        Answer refused = call("place_order", buy(refused_quantity));
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.text.rfind("Not sent: the broker link is down", 0), 0u) << refused.text;

        ASSERT_TRUE(wait_link("lost", fault.restore_after_attempt, seen));
        fault.restore(*simulator, *relay);
        ASSERT_TRUE(wait_link("reconnected", 1, seen)) << link_events().back();

        const int sent_quantity = ++quantity;
        Answer placed = call("place_order", buy(sent_quantity));
        ASSERT_TRUE(placed.ok) << placed.text;
        ASSERT_TRUE(poll_until([&] { return orders_of(sent_quantity) >= 1; }));
        EXPECT_EQ(orders_of(sent_quantity), 1u);
        EXPECT_EQ(orders_of(refused_quantity), 0u);
    }
}

// A quote stream that stops while the server still answers every Ping is a live link with stale
// quotes: no loss is reported, the Pongs are not data, and the quote's age only grows.
TEST_F(DxTradeLinkLoss, QuotesThatStopWhilePingsAreAnsweredAreStaleNotALostLink) {
    Answer connected = call("connect");
    ASSERT_TRUE(connected.ok) << connected.text;
    simulator->set_quote_rate(50);
    ASSERT_TRUE(call("subscribe_quotes", {{"symbols", {"AAPL"}}}).ok);
    auto aapl_received = [&]() -> std::optional<int64_t> {
        auto state = ctx->state->app_state.get();
        auto it = state->prices.find("AAPL");
        return it == state->prices.end() ? std::nullopt : it->second.received_ms;
    };
    ASSERT_TRUE(poll_until([&] { return aapl_received().has_value(); }));

    simulator->set_quote_rate(0);
    auto pings = [&] {
        size_t n = 0;
        for (const auto& r : simulator->records()) n += r.value("kind", "") == "ws_ping";
        return n;
    };
    // A Ping goes out only after a silence, so every quote sent before the stop has arrived.
    const size_t pings_at_stop = pings();
    ASSERT_TRUE(poll_until([&] { return pings() > pings_at_stop; }));
    const auto stopped_at = aapl_received();
    const int64_t last_data = ctx->state->last_data_ms.load();
    const size_t links_seen = link_events().size();

    // Pings and their Pongs go on for well past the loss bound (400 ms).
    const size_t pings_before = pings();
    ASSERT_TRUE(poll_until([&] { return pings() >= pings_before + 6; }));
    const int64_t now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    EXPECT_EQ(link_events().size(), links_seen) << link_events().back();
    EXPECT_FALSE(ctx->state->link.get().down);
    EXPECT_EQ(ctx->state->last_data_ms.load(), last_data);
    EXPECT_EQ(aapl_received(), stopped_at);
    EXPECT_GT(now_ms - *stopped_at, 400);
    EXPECT_TRUE(call("place_order", buy(77)).ok);
}

// The link goes silent as the order goes out: its request gets no answer within the order's own
// limit, so it is unconfirmed, not failed; it counts and is not sent again. When the network comes
// back the server receives it late and works it, and the broker's list settles it.
TEST_F(DxTradeLinkLoss, AnOrderIntoASilentLinkIsUnconfirmedThenSettledByTheBroker) {
    ctx->services.connect_broker = [](const Config& config) {
        dxtrade::ConnectOptions o = quick_connect_options();
        o.timings.stream.lost_after = 60s;  // the stream is not yet given up while the order waits
        o.timings.order_limit = 300ms;
        return dxtrade::connect(config, o);
    };
    ctx->services.quiet_link_after = 1h;
    Answer connected = call("connect");
    ASSERT_TRUE(connected.ok) << connected.text;

    relay->set_silent(true);
    Answer placed = call("place_order", buy(7));
    EXPECT_FALSE(placed.ok);
    EXPECT_EQ(placed.text.rfind("Unconfirmed: AAPL BUY 7 got no answer (HTTP error: ", 0), 0u) << placed.text;
    EXPECT_EQ(orders_of(7), 0u);
    bool listed = false;
    for (const auto& e : host.events()) {
        if (e.event == "unconfirmed-orders" && e.payload.find("\"quantity\":7") != std::string::npos) listed = true;
    }
    EXPECT_TRUE(listed);

    relay->set_silent(false);
    auto settled = [&] {
        for (const auto& e : host.events()) {
            if (e.event == "order-notice" && e.payload.find("AAPL BUY 7: the broker has it") != std::string::npos) return true;
        }
        return false;
    };
    ASSERT_TRUE(poll_until(settled));
    EXPECT_EQ(orders_of(7), 1u) << "sent once, never again";
    EXPECT_TRUE(ctx->state->in_flight.get().orders().empty());
    for (const auto& l : link_events()) EXPECT_NE(l["state"], "lost") << l;
}

TEST_F(DxTradeLinkLoss, DisconnectDuringTheWaitStopsTheReconnect) {
    ctx->services.reconnect_waits = {10ms, 1h};
    const long idle_holders = ctx.use_count();
    Answer connected = call("connect");
    ASSERT_TRUE(connected.ok) << connected.text;
    relay->set_refusing(true);
    relay->drop();
    ASSERT_TRUE(wait_link("lost", 1));  // once the first attempt is refused, the hour-long wait begins

    EXPECT_EQ(call("disconnect").text, "null");
    EXPECT_EQ(link_events().back()["state"], "disconnected");
    // The session's task has let go of the session.
    EXPECT_TRUE(poll_until([&] { return ctx.use_count() == idle_holders; }));
    EXPECT_EQ(link_events().back()["state"], "disconnected");
}

}  // namespace
}  // namespace tallyvox::gui::testing
