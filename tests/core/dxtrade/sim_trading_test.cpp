// A whole session against the simulated DXtrade server with the trading desk installed: connect,
// trade, see the results come back on the stream. The desk ticks only when the test says so.
#include <gtest/gtest.h>

#include <thread>

#include "core/dxtrade/connect.hpp"
#include "core/dxtrade/handle.hpp"
#include "sim/dxtrade/simulator.hpp"
#include "sim/dxtrade/trading_extension.hpp"

namespace tallyvox::testing {
namespace {

using namespace std::chrono_literals;

class SimSession : public ::testing::Test {
protected:
    void SetUp() override {
        sim::SimulatorOptions options;
        options.quote_rate = 0;
        options.seed = 11;
        simulator = std::make_unique<sim::Simulator>(options);
        sim::install_trading_routes(*simulator);
        ASSERT_TRUE(simulator->start().ok());
        sim::set_trading_tick(*simulator, 0ms);
        simulator->with_state([](sim::SimState& state) { state.quotes["AAPL"] = {100.00, 100.02, 100.01}; });

        Config config;
        config.broker.base_url = simulator->base_url();
        config.account.id = "27071";
        dxtrade::ConnectOptions connect_options;
        connect_options.credentials = [] { return Result<Credentials>(Credentials{"trader", "secret"}); };
        auto& t = connect_options.timings;
        t.request_limit = 5s;
        t.switch_pause = 0ms;
        t.drain = 50ms;
        t.drain_read_timeout = 20ms;
        t.settings_write_pause = 0ms;
        t.handshake = {2'000ms, 100ms, 500ms};
        adjust(t);
        auto session = dxtrade::connect(config, connect_options);
        ASSERT_TRUE(session.ok()) << session.error().display();
        handle = session->handle;
        auto stream = session->streamer->start();
        ASSERT_TRUE(stream.ok());
        events = std::move(stream->events);
        thread = std::move(stream->thread);
    }

    virtual void adjust(dxtrade::ConnectTimings&) {}

    void TearDown() override {
        simulator->stop();
        if (thread.joinable()) thread.join();
    }

    // The first event of kind E that satisfies `pred`, waiting at most 10 s in all.
    template <class E, class Pred>
    std::optional<E> next(Pred pred) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            BrokerEvent event;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (events.recv_for(std::max(left, 1ms), event) != RecvStatus::Value) continue;
            if (auto* e = std::get_if<E>(&event); e != nullptr && pred(*e)) return *e;
        }
        return std::nullopt;
    }

    static const Order* find_order(const events::Orders& e, OrderStatus status, double quantity) {
        for (const auto& o : e.orders) {
            if (o.status == status && o.instrument == "AAPL" && o.quantity == quantity) return &o;
        }
        return nullptr;
    }

    std::unique_ptr<sim::Simulator> simulator;
    std::shared_ptr<BrokerHandle> handle;
    Receiver<BrokerEvent> events;
    std::thread thread;
};

TEST_F(SimSession, LimitOrderWorksThenFillsWhenTheMarketCrossesIt) {
    auto placed = handle->place_order("AAPL", Side::Buy, OrderType::Limit, 10, 99.00, {}, TimeInForce::Day, {},
                                      std::string("1001"));
    ASSERT_TRUE(placed.ok()) << placed.error().display();
    ASSERT_TRUE(next<events::Orders>([](const auto& e) { return find_order(e, OrderStatus::Working, 10) != nullptr; }));

    simulator->with_state([](sim::SimState& state) { state.quotes["AAPL"] = {98.90, 98.95, 98.92}; });
    sim::trading_tick(*simulator);
    auto filled = next<events::Orders>([](const auto& e) { return find_order(e, OrderStatus::Filled, 10) != nullptr; });
    ASSERT_TRUE(filled);
    EXPECT_EQ(find_order(*filled, OrderStatus::Filled, 10)->averagePrice, 98.95);
    // The simulator's opening position of 100 AAPL grew by the fill.
    auto positions = next<events::Positions>([](const auto& e) {
        return !e.positions.empty() && e.positions[0].symbol == "AAPL";
    });
    ASSERT_TRUE(positions);
    EXPECT_EQ(positions->positions[0].quantity, 110.0);
    EXPECT_TRUE(next<events::AccountMetrics>([](const auto& e) { return e.metrics.openPl.has_value(); }));
}

// The session refresh comes every couple of minutes, an order whenever the trader presses a key.
class QuietSession : public SimSession {
protected:
    void adjust(dxtrade::ConnectTimings& t) override {
        // The first refresh soon, the next one long after the test.
        t.stream.refresh = 60s;
        t.stream.first_refresh_head_start = 59'800ms;
    }
};

// After a quiet spell the order finds the connection the session refresh kept warm: no new TCP
// (or TLS) handshake before it, and it goes out once.
TEST_F(QuietSession, OrderGoesOutOnTheConnectionTheRefreshKeptWarm) {
    auto is_refresh = [](const nlohmann::json& r) {
        return r.value("kind", "") == "http" && r.value("path", "") == "/api/users/settings" &&
               r.value("method", "") == "GET";
    };
    auto refresh = simulator->wait_for_record(is_refresh, 10s);
    ASSERT_TRUE(refresh);
    // The server has the refresh; its answer may still be on the way back, and while it is the
    // connection is rightly not free.
    auto* dx = dynamic_cast<dxtrade::DxTradeHandle*>(handle.get());
    ASSERT_NE(dx, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (dx->client->busy() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_FALSE(dx->client->busy());
    ASSERT_TRUE(handle->place_order("AAPL", Side::Buy, OrderType::Limit, 1, 99.00, {}, TimeInForce::Day, {}, {}).ok());
    dx->prechecks->wait_until_idle();

    std::vector<nlohmann::json> orders, prechecks;
    for (const auto& r : simulator->records()) {
        const std::string path = r.value("path", "");
        if (path == "/api/orders/single") orders.push_back(r);
        if (path == "/api/prospectiveMetrics/orders/single") prechecks.push_back(r);
    }
    ASSERT_EQ(orders.size(), 1u);
    ASSERT_EQ(prechecks.size(), 1u);
    EXPECT_EQ(orders[0]["connection"], (*refresh)["connection"]);
    // The pre-check beside it goes on a connection of its own, so it never takes the warm one.
    EXPECT_NE(prechecks[0]["connection"], (*refresh)["connection"]);
}

// The refresh keeps the connection warm only if it comes before the client gives an idle
// connection up.
TEST(QuietSessionTimings, RefreshComesBeforeAnIdleConnectionIsGivenUp) {
    EXPECT_LT(dxtrade::StreamTimings{}.refresh, net::HttpOptions{}.idle_connection_kept);
}

TEST_F(SimSession, BadOrdersComeBackAsRejections) {
    ASSERT_TRUE(handle->place_order("AAPL", Side::Buy, OrderType::Market, 0, {}, {}, TimeInForce::Day, {}, {}).ok());
    auto rejected = next<events::OrderRejection>([](const auto&) { return true; });
    ASSERT_TRUE(rejected);
    EXPECT_EQ(rejected->symbol, "AAPL");
    EXPECT_EQ(rejected->reason, "Quantity must be greater than zero");

    ASSERT_TRUE(handle->place_order("GME", Side::Sell, OrderType::Market, 100, {}, {}, TimeInForce::Day, {}, {}).ok());
    auto short_sale = next<events::OrderRejection>([](const auto& e) { return e.symbol == "GME"; });
    ASSERT_TRUE(short_sale);
    EXPECT_NE(short_sale->reason.find("needs an accepted locate"), std::string::npos) << short_sale->reason;
}

TEST_F(SimSession, LocateOfferAcceptedAllowsTheShortSale) {
    ASSERT_TRUE(handle->request_short_locate("GME", 100, "").ok());
    ASSERT_TRUE(next<events::ShortLocateUpdate>(
        [](const auto& e) { return e.request.status == ShortLocateStatus::Pending && e.request.symbol == "GME"; }));
    sim::trading_tick(*simulator);
    auto quoted = next<events::ShortLocateUpdate>(
        [](const auto& e) { return e.request.status == ShortLocateStatus::Quoted; });
    ASSERT_TRUE(quoted);
    ASSERT_TRUE(quoted->request.quote.has_value());
    EXPECT_EQ(quoted->request.quote->availableQuantity, 80);
    ASSERT_TRUE(handle->accept_short_locate(quoted->request.id).ok());
    ASSERT_TRUE(next<events::ShortLocateUpdate>([&](const auto& e) {
        return e.request.id == quoted->request.id && e.request.status == ShortLocateStatus::Accepted;
    }));
    // The located shares may now be sold short.
    ASSERT_TRUE(handle->place_order("GME", Side::Sell, OrderType::Market, 80, {}, {}, TimeInForce::Day, {}, {}).ok());
    ASSERT_TRUE(next<events::Orders>([](const auto& e) {
        for (const auto& o : e.orders) {
            if (o.instrument == "GME" && o.status == OrderStatus::Working) return true;
        }
        return false;
    }));
    auto declined = handle->decline_short_locate(quoted->request.id);
    ASSERT_FALSE(declined.ok());
    EXPECT_EQ(declined.error().text(), "Short locate decline rejected: Nothing to decline (state LOCATE_FILLED)");
}

}  // namespace
}  // namespace tallyvox::testing
