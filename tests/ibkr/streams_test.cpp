// The three stream threads: position polling, order updates as one-order lists, P&L metrics,
// and the end of all three on disconnect.
#include <gtest/gtest.h>

#include "core/ibkr/connect.hpp"
#include "core/ibkr/handle.hpp"
#include "sim_fixture.hpp"

using namespace tallyvox;
using namespace ibkr_test;
namespace simtws = tallyvox::sim::tws;

namespace {

class IbkrStreams : public ::testing::Test {
protected:
    void start(ibkr::ConnectOptions options = fast_options()) {
        sim = std::make_unique<simtws::TwsSim>(sim_options());
        auto connected = ibkr::connect(config_for(*sim), options);
        ASSERT_TRUE(connected) << connected.error().display();
        session = std::move(*connected);
        auto started = session.streamer->start();
        ASSERT_TRUE(started);
        stream = std::move(*started);
    }
    void TearDown() override {
        if (session.handle) session.handle->disconnect();
        if (stream.thread.joinable()) stream.thread.join();
    }
    // The next event of kind T; other kinds are skipped.
    template <class T>
    std::optional<T> next() {
        BrokerEvent e;
        while (stream.events.recv_for(kPatience, e) == RecvStatus::Value) {
            if (auto* v = std::get_if<T>(&e)) return *v;
        }
        return std::nullopt;
    }

    std::unique_ptr<simtws::TwsSim> sim;
    BrokerSession session;
    EventStream stream;
};

}  // namespace

TEST_F(IbkrStreams, PositionsArePolledForTheCurrentAccount) {
    start();
    auto first = next<events::Positions>();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->account_id, "DU1234567");
    ASSERT_EQ(first->positions.size(), 2u);
    EXPECT_EQ(first->positions[0].symbol, "AAPL");
    ASSERT_TRUE(session.handle->switch_account("U7654321"));
    // A poll already under way may still report the old account; the next ones use the new one.
    std::optional<events::Positions> later;
    do {
        later = next<events::Positions>();
    } while (later && later->account_id != "U7654321");
    ASSERT_TRUE(later);
    ASSERT_EQ(later->positions.size(), 1u);
    EXPECT_EQ(later->positions[0].symbol, "SPY");
}

TEST_F(IbkrStreams, PnlUpdatesBecomeMetricsWithAFreshSummary) {
    start();
    auto metrics = next<events::AccountMetrics>();
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->account_id, "DU1234567");
    EXPECT_EQ(metrics->metrics.dayNetPl, 250.75);
    EXPECT_EQ(metrics->metrics.openPl, 125.5);
    EXPECT_EQ(metrics->metrics.dayClosedPl, -20.25);
    EXPECT_EQ(metrics->metrics.netLiquidation, 100000);
    EXPECT_EQ(metrics->metrics.availableFunds, 90000);
    EXPECT_FALSE(metrics->metrics.settledFunds);
    EXPECT_FALSE(metrics->metrics.dayOpenPl);
}

TEST_F(IbkrStreams, EveryOrderChangeIsOneOrderList) {
    start();
    auto placed = session.handle->place_order("AAPL", "BUY", "MARKET", 10, std::nullopt, std::nullopt, "DAY",
                                              std::nullopt, std::nullopt);
    ASSERT_TRUE(placed);
    std::vector<std::string> statuses;
    while (statuses.empty() || statuses.back() != "FILLED") {
        auto orders = next<events::Orders>();
        ASSERT_TRUE(orders);
        ASSERT_EQ(orders->orders.size(), 1u);
        EXPECT_EQ(orders->account_id, "DU1234567");
        EXPECT_EQ(orders->orders[0].orderId, "8");
        EXPECT_EQ(orders->orders[0].type, "MARKET");
        statuses.push_back(*orders->orders[0].status);
    }
    EXPECT_EQ(statuses.front(), "PENDING");
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "WORKING"), statuses.end());
}

TEST_F(IbkrStreams, AStatusWithoutAnOpenOrderSendsNothingUntilTheOpenOrderComes) {
    start();
    sim->send_status_only(7, "Inactive");    // order 7 not yet seen by the stream
    sim->report_order(7, "Submitted");       // open order then status
    auto first = next<events::Orders>();
    auto second = next<events::Orders>();
    ASSERT_TRUE(first && second);
    // The open order is built with the status stored before it; then its own status follows.
    EXPECT_EQ(first->orders.at(0).status, "REJECTED");
    EXPECT_EQ(second->orders.at(0).status, "WORKING");
}

TEST_F(IbkrStreams, DisconnectEndsAllThreeThreads) {
    auto options = fast_options();
    options.timings.position_poll = std::chrono::hours(1);  // the poller is waiting when disconnect comes
    start(options);
    ASSERT_TRUE(next<events::AccountMetrics>());  // the P&L thread is running
    ::testing::internal::CaptureStderr();
    session.handle->disconnect();
    stream.thread.join();
    BrokerEvent e;
    RecvStatus status;
    do {
        status = stream.events.recv_for(kPatience, e);
    } while (status == RecvStatus::Value);
    // Every sending end is gone: the order and P&L threads have ended too.
    EXPECT_EQ(status, RecvStatus::Disconnected);
    std::string log = ::testing::internal::GetCapturedStderr();
    for (const char* line : {"[ibkr] disconnect: setting shutdown flag\n",
                             "[ibkr] disconnect: client dropped, subscriptions will unblock\n",
                             "[ibkr] position polling thread exited\n", "[ibkr] order stream thread exited\n",
                             "[ibkr] P&L stream thread exited\n"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
    EXPECT_TRUE(sim->wait_until_no_sessions(kPatience));
}

TEST_F(IbkrStreams, TwsGoingAwayEndsTheThreads) {
    start();
    sim->drop_sessions();
    BrokerEvent e;
    RecvStatus status;
    do {
        status = stream.events.recv_for(kPatience, e);
    } while (status == RecvStatus::Value);
    EXPECT_EQ(status, RecvStatus::Disconnected);
}
