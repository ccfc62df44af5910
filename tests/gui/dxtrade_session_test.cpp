// The page's commands against the simulated DXtrade server: connect, refresh, hotkey closes and
// account switches, with what the server received read back from its recording.
#include <optional>

#include <SQLiteCpp/SQLiteCpp.h>

#include "core/broker_text_bounds.hpp"
#include "core/dxtrade/connect.hpp"
#include "gui/order_logger.hpp"
#include "gui/session_services.hpp"
#include "tests/gui/gui_fixture.hpp"
#include "tests/gui/quiet_dxtrade.hpp"

namespace tallyvox::gui::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class DxTradeSession : public CommandFixture {
protected:
    void SetUp() override {
        simulator = start_quiet_dxtrade();

        ctx->services.event_wait = 50ms;
        ctx->services.connect_broker = [](const Config& config) {
            dxtrade::ConnectOptions o = quick_connect_options();
            return dxtrade::connect(config, o);
        };
        ctx->services.start_order_logger = production_services().start_order_logger;  // in the test's HOME
    }
    void TearDown() override {
        (void)call("disconnect");
        simulator->stop();
    }

    // Connects to the simulator's paper account 27071 and waits until the stream has shown its
    // AAPL position.
    void connect(bool allow_live = false) {
        Config config;
        config.broker.base_url = simulator->base_url();
        config.account.id = "27071";
        config.account.allow_live = allow_live;
        ctx->state->config.set(config);
        Answer connected = call("connect");
        ASSERT_TRUE(connected.ok) << connected.text;
        ASSERT_TRUE(poll_until([&] { return aapl_quantity() == 100.0; }));
    }
    std::optional<double> aapl_quantity() {
        auto state = ctx->state->app_state.get();
        if (!state) return std::nullopt;
        for (const auto& p : state->positions) {
            if (p.symbol == "AAPL") return p.quantity;
        }
        return std::nullopt;
    }
    // Bodies of the orders the server received, in arrival order.
    std::vector<json> orders_received() {
        std::vector<json> out;
        for (const auto& r : simulator->records()) {
            if (r.value("kind", "") == "http" && r.value("path", "") == "/api/orders/single") {
                out.push_back(json::parse(r.value("body", "")));
            }
        }
        return out;
    }

    // The position of `symbol` in the state; 0 when the state holds none.
    double held(const std::string& symbol) {
        auto state = ctx->state->app_state.get();
        return state ? position_of(*state, symbol) : 0;
    }
    size_t working_count() {
        auto state = ctx->state->app_state.get();
        size_t n = 0;
        if (state) {
            for (const auto& o : state->orders) n += is_working(o) ? 1 : 0;
        }
        return n;
    }
    std::vector<std::string> notices_of(const std::string& kind) {
        std::vector<std::string> out;
        for (const auto& e : host.events()) {
            if (e.event != "order-notice") continue;
            auto n = json::parse(e.payload);
            if (n["kind"] == kind) out.push_back(n["text"]);
        }
        return out;
    }

    std::unique_ptr<sim::Simulator> simulator;
};

// The stream is where DXtrade positions come from; a refresh must not wipe them, so closing half
// by hotkey right after a Refresh sends a closing order for half the position.
TEST_F(DxTradeSession, CloseHalfAfterRefreshSendsAClosingOrder) {
    connect();
    EXPECT_EQ(call("refresh").text, "null");
    EXPECT_EQ(aapl_quantity(), 100.0);

    Answer closed = call("close_symbol_position", {{"symbol", "aapl"}, {"fraction", 0.5}});
    ASSERT_TRUE(closed.ok) << closed.text;
    auto orders = orders_received();
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0]["accountId"], "27071");
    EXPECT_EQ(orders[0]["quantity"], -50);
    EXPECT_EQ(orders[0]["legs"][0]["positionEffect"], "CLOSING");

    // A hand-typed SELL against the long is worked out as closing too.
    Answer sold = call("place_order", {{"symbol", "AAPL"}, {"side", "SELL"}, {"orderType", "MARKET"},
                                       {"quantity", 10}, {"tif", "DAY"}});
    ASSERT_TRUE(sold.ok) << sold.text;
    orders = orders_received();
    ASSERT_EQ(orders.size(), 2u);
    EXPECT_EQ(orders[1]["legs"][0]["positionEffect"], "CLOSING");
}

// A switch the server refuses fails with the server's status and text; orders keep going to the
// account the server session is on.
TEST_F(DxTradeSession, RefusedSwitchKeepsTheAccount) {
    connect(/*allow_live=*/true);
    simulator->set_switch_status(403);
    Answer refused = call("switch_account", {{"accountId", "27072"}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "Switch failed: HTTP error: HTTP 403 from " + simulator->base_url() +
                                "/api/accounts/switch?accountId=27072: "
                                R"({"errorCode":"FORBIDDEN","message":"Account switch refused"})");
    EXPECT_EQ(ctx->state->app_state.get()->current_account_id(), "27071");

    Answer placed = call("place_order", {{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "MARKET"},
                                         {"quantity", 1}, {"tif", "DAY"}});
    ASSERT_TRUE(placed.ok) << placed.text;
    auto orders = orders_received();
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0]["accountId"], "27071");
}

// The trading desk works orders only when the test ticks it, so a close rests until then.
TEST_F(DxTradeSession, ASecondCloseWhileTheFirstWorksSendsNothingMore) {
    connect();
    Answer first = call("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}});
    ASSERT_TRUE(first.ok) << first.text;
    // Before the stream has echoed it, and after.
    EXPECT_EQ(call("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}}).text,
              "AAPL: 100 already working to close");
    ASSERT_TRUE(poll_until([&] { return working_count() == 1; }));
    EXPECT_EQ(call("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 0.5}}).text,
              "AAPL: 100 already working to close");
    ASSERT_EQ(orders_received().size(), 1u);
    EXPECT_EQ(orders_received()[0]["quantity"], -100);

    sim::trading_tick(*simulator);
    ASSERT_TRUE(poll_until([&] { return !notices_of("closed").empty(); }));
    EXPECT_EQ(notices_of("closed"), std::vector<std::string>{"Closed AAPL"});
    ASSERT_EQ(notices_of("fill").size(), 1u);
    EXPECT_EQ(notices_of("fill")[0].rfind("Filled SELL 100 AAPL @ ", 0), 0u);
    EXPECT_EQ(held("AAPL"), 0);
    // Flat: nothing is left to close, and nothing went short.
    EXPECT_FALSE(call("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}}).ok);
    EXPECT_EQ(orders_received().size(), 1u);
}

TEST_F(DxTradeSession, FlattenAllCancelsEveryOrderAndLeavesEveryPositionFlat) {
    connect();
    auto order = [&](const char* symbol, const char* side, double quantity, std::optional<double> price) {
        Json args = {{"symbol", symbol}, {"side", side}, {"quantity", quantity}, {"tif", "DAY"},
                     {"orderType", price ? "LIMIT" : "MARKET"}};
        if (price) args["price"] = *price;
        Answer a = call("place_order", args);
        EXPECT_TRUE(a.ok) << symbol << ": " << a.text;
    };
    // A long (AAPL, from the start), a short and a long with a working close.
    order("MSFT", "SELL", 50, std::nullopt);
    order("TSLA", "BUY", 30, std::nullopt);
    sim::trading_tick(*simulator);
    ASSERT_TRUE(poll_until([&] { return held("MSFT") == -50 && held("TSLA") == 30; }));
    // Five working orders, far from the market.
    order("TSLA", "SELL", 30, 9999.0);
    order("AAPL", "BUY", 10, 1.0);
    order("MSFT", "SELL", 20, 9999.0);
    order("NVDA", "BUY", 5, 1.0);
    order("AAPL", "SELL", 40, 9999.0);
    sim::trading_tick(*simulator);
    ASSERT_TRUE(poll_until([&] { return working_count() == 5; }));
    EXPECT_EQ(call_json("flatten_preview"), (Json{{"positions", 3}, {"orders", 5}}));
    const size_t before = orders_received().size();

    Answer flat = call("flatten", Json::object());
    ASSERT_TRUE(flat.ok) << flat.text;
    size_t cancels = 0;
    for (const auto& r : simulator->records()) {
        if (r.value("kind", "") == "http" && r.value("path", "") == "/api/orders/cancel") ++cancels;
    }
    EXPECT_EQ(cancels, 5u);
    auto orders = orders_received();
    ASSERT_EQ(orders.size(), before + 3);
    std::map<std::string, double> closes;
    for (size_t i = before; i < orders.size(); ++i) {
        EXPECT_EQ(orders[i]["legs"][0]["positionEffect"], "CLOSING") << orders[i];
        closes[orders[i]["legs"][0]["symbol"].get<std::string>()] = orders[i]["quantity"].get<double>();
    }
    EXPECT_EQ(closes, (std::map<std::string, double>{{"AAPL", -100}, {"MSFT", 50}, {"TSLA", -30}}));

    sim::trading_tick(*simulator);
    ASSERT_TRUE(poll_until([&] {
        return held("AAPL") == 0 && held("MSFT") == 0 && held("TSLA") == 0 &&
               working_count() == 0;
    }));
}

// A server that sends too much: an order with a 40 MiB symbol, and more orders in one message
// than any real day has. The state and orders.db keep bounded texts and lists.
TEST_F(DxTradeSession, OversizedBrokerDataIsCutBeforeTheStateAndTheOrderLog) {
    connect();
    json huge = {{"account", "27071"}, {"orderId", 900001}, {"version", 1}, {"type", "LIMIT"},
                 {"instrument", std::string(40u << 20, 'X')}, {"status", "WORKING"}, {"side", "BUY"},
                 {"orderChainId", 900001}, {"quantity", 1}};
    simulator->push_message({{"type", "ORDERS"}, {"accountId", "27071"}, {"body", json::array({huge})}});
    ASSERT_TRUE(poll_until([&] {
        auto state = ctx->state->app_state.get();
        return state && state->orders.size() == 1 && state->orders[0].orderId == "900001";
    }));
    EXPECT_EQ(ctx->state->app_state.get()->orders[0].instrument->size(), kMaxBrokerText);

    json many = json::array();
    for (size_t i = 0; i < kMaxOrders + 1; ++i) many.push_back({{"orderId", i + 1}, {"version", 1}});
    ::testing::internal::CaptureStderr();
    simulator->push_message({{"type", "ORDERS"}, {"accountId", "27071"}, {"body", std::move(many)}});
    const bool cut = poll_until([&] {
        auto state = ctx->state->app_state.get();
        return state && state->orders.size() == kMaxOrders;
    });
    const std::string lines = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(cut);
    EXPECT_NE(lines.find("[state] an ORDERS message carried 100001 orders; only the first 100000 are kept"),
              std::string::npos);
    (void)call("disconnect");  // writes what the order log holds

    auto db = orders_db_path();
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(poll_until([&] {
        try {
            SQLite::Database d(db->string(), SQLite::OPEN_READONLY);
            return d.execAndGet("SELECT COUNT(*) FROM orders WHERE order_id = '900001'").getInt() == 1;
        } catch (const std::exception&) {
            return false;
        }
    }));
    SQLite::Database d(db->string(), SQLite::OPEN_READONLY);
    EXPECT_LT(d.execAndGet("SELECT MAX(LENGTH(raw_json)) FROM orders").getInt(), 64 * 1024);
}

}  // namespace
}  // namespace tallyvox::gui::testing
