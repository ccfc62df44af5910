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
    EXPECT_EQ(placed.text, "\"Order " + id + " submitted\"");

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
}

}  // namespace
}  // namespace tallyvox::gui::testing
