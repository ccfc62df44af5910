// An Interactive Brokers session through a relay that breaks the link, and under TWS's own link
// notices: the page hears of the loss, trading resumes once TWS is back, and an order sent
// afterwards reaches TWS exactly once, while one tried during the outage never does.
#include "core/ibkr/connect.hpp"
#include "gui/session_services.hpp"
#include "sim/relay/tcp_relay.hpp"
#include "sim/tws/tws_sim.hpp"
#include "tests/gui/gui_fixture.hpp"

namespace tallyvox::gui::testing {
namespace {

using namespace std::chrono_literals;
namespace simtws = tallyvox::sim::tws;

constexpr int kPlaceOrder = 3;

class IbkrLinkLoss : public CommandFixture {
protected:
    IbkrLinkLoss() {
        ctx->services.connect_broker = [](const Config& config) {
            ibkr::ConnectOptions options;
            options.timings.position_poll = 1h;
            options.timings.poll_slice = 10ms;
            options.timings.order_stream_idle = 10ms;
            options.timings.client.idle_probe = 100ms;
            options.timings.client.probe_answer = 300ms;
            return ibkr::connect(config, options);
        };
        ctx->services.start_order_logger = production_services().start_order_logger;
        ctx->services.event_wait = 20ms;
        ctx->services.reconnect_waits = {10ms, 20ms, 40ms};
        Config config;
        config.broker.broker_type = BrokerType::ibkr;
        config.broker.gateway_address = "127.0.0.1:" + std::to_string(relay.port());
        config.broker.client_id = 7200;
        ctx->state->config.set(config);
    }
    ~IbkrLinkLoss() override { (void)call("disconnect"); }

    static simtws::SimOptions quiet() {
        simtws::SimOptions o;
        o.pnl_interval = 1h;
        return o;
    }
    std::vector<Json> link_events() {
        std::vector<Json> out;
        for (const auto& e : host.events()) {
            if (e.event == "link-health") out.push_back(Json::parse(e.payload));
        }
        return out;
    }
    std::optional<Json> wait_link(const std::string& state, int attempt, size_t skip) {
        std::optional<Json> found;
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
    size_t orders_received() {
        size_t n = 0;
        for (const auto& r : sim.received()) n += r.msg_id == kPlaceOrder ? 1 : 0;
        return n;
    }
    static Json buy(int quantity) {
        return {{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "LIMIT"}, {"quantity", quantity},
                {"price", 100.5},   {"tif", "DAY"}};
    }

    simtws::TwsSim sim{quiet()};
    sim::TcpRelay relay{sim.port()};
};

struct IbFault {
    const char* name;
    std::function<void(simtws::TwsSim&, sim::TcpRelay&)> break_link;
    std::function<void(simtws::TwsSim&, sim::TcpRelay&)> restore;
    int restore_after_attempt;  // TWS comes back once this reconnect attempt has begun
    int reconnected_attempt;    // 0: the socket stayed up
    const char* reason;         // what the loss is reported as (a prefix)
};

TEST_F(IbkrLinkLoss, EachFaultIsSeenReconnectedAndTradedThroughOnce) {
    const auto notice = [](int code) {
        return [code](simtws::TwsSim& s, sim::TcpRelay&) { s.send_link_notice(code, "Connectivity notice"); };
    };
    const auto nothing = [](simtws::TwsSim&, sim::TcpRelay&) {};
    const IbFault faults[] = {
        // A reset is seen by whichever comes first, the reader or a request going out.
        {"reset", [](auto&, auto& r) { r.drop(); }, nothing, 0, 1, "reset by peer"},
        {"silence", [](auto&, auto& r) { r.set_silent(true); }, [](auto&, auto& r) { r.set_silent(false); }, 0, 1,
         "TWS did not answer within 300 ms"},
        {"refused for a while",
         [](auto&, auto& r) {
             r.set_refusing(true);
             r.drop();
         },
         [](auto&, auto& r) { r.set_refusing(false); }, 2, 1, "reset by peer"},
        // A length prefix promising 64 bytes, then 2 of them.
        {"closed mid-frame", [](auto& s, auto&) { s.inject(std::string("\0\0\0\x40" "4\0", 6), true); }, nothing, 0, 1,
         "TWS closed the connection in the middle of a message"},
        {"1100 then 1101", notice(1100), notice(1101), 0, 0, "IB connection lost (1100)"},
        {"1100 then 1102", notice(1100), notice(1102), 0, 0, "IB connection lost (1100)"},
    };
    Answer connected = call("connect");
    ASSERT_TRUE(connected.ok) << connected.text;
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.name);
        const size_t seen = link_events().size();
        const size_t orders_before = orders_received();
        fault.break_link(sim, relay);
        auto lost = wait_link("lost", 0, seen);
        ASSERT_TRUE(lost);
        EXPECT_NE((*lost)["reason"].get<std::string>().find(fault.reason), std::string::npos) << *lost;

        Answer refused = call("place_order", buy(7));
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.text.rfind("Not sent: the broker link is down", 0), 0u) << refused.text;

        ASSERT_TRUE(wait_link("lost", fault.restore_after_attempt, seen));
        fault.restore(sim, relay);
        auto back = wait_link("reconnected", fault.reconnected_attempt, seen);
        ASSERT_TRUE(back) << link_events().back();

        Answer placed = call("place_order", buy(3));
        ASSERT_TRUE(placed.ok) << placed.text;
        ASSERT_TRUE(sim.wait_for_count(kPlaceOrder, orders_before + 1, 20s));
        EXPECT_EQ(orders_received(), orders_before + 1);
    }
}

// While TWS still holds the lost connection's client id it refuses it (326). The program's
// reconnect waits and asks for the same id again instead of taking the next one, under which the
// orders placed before the loss could not be cancelled.
TEST_F(IbkrLinkLoss, AReconnectKeepsItsClientId) {
    ctx->services.reconnect_broker = production_services().reconnect_broker;
    Answer connected = call("connect");
    ASSERT_TRUE(connected.ok) << connected.text;
    simtws::Faults faults;
    faults.client_id_held_after_drop = 1500ms;  // within the reconnect's asks for the same id
    sim.set_faults(faults);
    relay.drop();
    ASSERT_TRUE(wait_link("reconnected", 1, 0));

    constexpr int kStartApi = 71;
    size_t starts = 0;
    for (const auto& r : sim.received()) {
        if (r.msg_id != kStartApi) continue;
        ++starts;
        ASSERT_GT(r.fields.size(), 1u);
        EXPECT_EQ(r.fields[1], "7200");  // START_API: version, client id, …
    }
    EXPECT_GE(starts, 3u);  // the first session, at least one refusal, the new session
}

}  // namespace
}  // namespace tallyvox::gui::testing
