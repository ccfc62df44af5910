// An Interactive Brokers session through the lifecycle against the simulated TWS: what the page
// and orders.db get when TWS refuses an order.
#include <SQLiteCpp/SQLiteCpp.h>

#include "core/ibkr/connect.hpp"
#include "gui/lifecycle.hpp"
#include "gui/session_services.hpp"
#include "sim/tws/tws_sim.hpp"
#include "tests/gui/gui_fixture.hpp"

namespace tallyvox::gui::testing {
namespace {

using namespace std::chrono;
namespace simtws = tallyvox::sim::tws;

class IbkrSessionTest : public CommandFixture {
protected:
    IbkrSessionTest() {
        ctx->services.connect_broker = [](const Config& config) {
            ibkr::ConnectOptions options;
            options.timings.position_poll = hours(1);
            options.timings.poll_slice = milliseconds(10);
            options.timings.order_stream_idle = milliseconds(10);
            return ibkr::connect(config, options);
        };
        ctx->services.start_order_logger = production_services().start_order_logger;
        ctx->services.event_wait = milliseconds(20);
        Config config;
        config.broker.broker_type = BrokerType::ibkr;
        config.broker.gateway_address = sim.address();
        config.broker.client_id = 7100;
        ctx->state->config.set(config);
    }
    ~IbkrSessionTest() override { (void)call("disconnect"); }

    static simtws::SimOptions quiet() {
        simtws::SimOptions o;
        o.pnl_interval = hours(1);
        return o;
    }
    simtws::TwsSim sim{quiet()};
};

TEST_F(IbkrSessionTest, ARefusedOrderIsShownAndKeptWithItsReason) {
    ASSERT_EQ(call("connect").text, "null");
    const std::string reason =
        "Error validating request.-'bN' : cause - The API interface is currently in Read-Only mode.";
    simtws::Faults faults;
    faults.refuse_orders = simtws::Notice{321, reason};
    sim.set_faults(faults);
    Answer placed = call("place_order", {{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "LIMIT"}, {"quantity", 3},
                                         {"price", 100.5}, {"tif", "DAY"}});
    ASSERT_TRUE(placed.ok) << placed.text;
    const std::string id = "8";  // the simulator's next order id
    EXPECT_EQ(placed.text, "\"Sent BUY 3 AAPL LMT 100.50\"");

    // The page is sent the order as rejected, with TWS's text as the reason.
    ASSERT_TRUE(poll_until([&] {
        for (const auto& e : host.events()) {
            if (e.event != "state-update") continue;
            const Json payload = Json::parse(e.payload);
            for (const auto& o : payload["state"]["orders"]) {
                if (o["orderId"] == id && o["status"] == "REJECTED" && o["rejectReason"] == reason) {
                    return true;
                }
            }
        }
        return false;
    }));

    // orders.db keeps it.
    const auto db_path = home.dir() / ".config/tallyvox/orders.db";
    EXPECT_TRUE(poll_until([&] {
        try {
            SQLite::Database db(db_path.string(), SQLite::OPEN_READONLY);
            SQLite::Statement q(db, "SELECT status, raw_json FROM orders WHERE order_id = ?");
            q.bind(1, id);
            while (q.executeStep()) {
                if (q.getColumn(0).getString() == "REJECTED" &&
                    Json::parse(q.getColumn(1).getString())["rejectReason"] == reason) {
                    return true;
                }
            }
        } catch (const std::exception&) {
            // Not created yet, or busy: look again.
        }
        return false;
    }));
    // After a quiet spell the next order first hears from TWS, which answers; then it goes.
    ctx->state->last_data_ms = 1;
    ctx->services.quiet_link_after = milliseconds(0);
    Answer after_quiet = call("place_order", {{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "LIMIT"},
                                              {"quantity", 2}, {"price", 100.5}, {"tif", "DAY"}});
    EXPECT_EQ(after_quiet.text, "\"Sent BUY 2 AAPL LMT 100.50\"");
}

// The day's realised loss comes from TWS's own P&L: once it reaches max_daily_loss, the page is
// told and an order that opens or adds is refused before it reaches TWS, while a sale that
// reduces the long still goes out.
class IbkrDailyLossTest : public IbkrSessionTest {
protected:
    static simtws::SimOptions losing() {
        simtws::SimOptions o = quiet();
        o.world.pnl.realized = -1500.25;
        for (auto& row : o.world.ledger) {
            if (row.tag == "RealizedPnL") row.value = "-1500.25";
        }
        return o;
    }
    IbkrDailyLossTest() {
        sim_ = std::make_unique<simtws::TwsSim>(losing());
        ctx->state->config.with([&](std::optional<Config>& c) {
            c->broker.gateway_address = sim_->address();
            c->risk.max_daily_loss = 1000;
        });
    }
    std::unique_ptr<simtws::TwsSim> sim_;
};

TEST_F(IbkrDailyLossTest, TheLossFromTwsLocksOpeningOrders) {
    ASSERT_EQ(call("connect").text, "null");
    ASSERT_TRUE(poll_until([&] {
        for (const auto& e : host.events()) {
            if (e.event == "daily-loss-lock" && e.payload != "null") {
                const Json lock = Json::parse(e.payload);
                return lock["loss"] == 1500.25 && lock["limit"] == 1000.0;
            }
        }
        return false;
    }));
    auto order = [](const char* side, double price) {
        return Json{{"symbol", "AAPL"}, {"side", side}, {"orderType", "LIMIT"}, {"quantity", 10},
                    {"price", price},   {"tif", "DAY"}};
    };
    Answer refused = call("place_order", order("BUY", 100.0));
    EXPECT_EQ(refused.text,
              "Blocked: daily loss lock: realised loss 1,500.25 reached max_daily_loss 1,000.00; orders that open or "
              "add to a position are refused until the next New York trading day");
    constexpr int kPlaceOrder = 3;
    EXPECT_FALSE(sim_->wait_for_msg(kPlaceOrder, milliseconds(0)));

    Answer reducing = call("place_order", order("SELL", 150.0));
    EXPECT_EQ(reducing.text, "\"Sent SELL 10 AAPL LMT 150.00\"");
    EXPECT_TRUE(sim_->wait_for_count(kPlaceOrder, 1, seconds(20)));

    // The long of 100 may be sold down to flat, counting what already works to close it, and
    // no further while the lock holds: not by a sale, and not by a second Close.
    Json rest = order("SELL", 150.0);
    rest["quantity"] = 90;
    EXPECT_EQ(call("place_order", rest).text, "\"Sent SELL 90 AAPL LMT 150.00\"");
    // What is still working and what has filled since depends on how fast TWS fills; either way
    // nothing more may go.
    const std::string past_flat = call("place_order", rest).text;
    EXPECT_EQ(past_flat.rfind("Blocked: ", 0), 0u) << past_flat;
    EXPECT_FALSE(call("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}}).ok);
    EXPECT_TRUE(sim_->wait_for_count(kPlaceOrder, 2, seconds(20)));
    EXPECT_FALSE(sim_->wait_for_count(kPlaceOrder, 3, milliseconds(0)));
}

}  // namespace
}  // namespace tallyvox::gui::testing
