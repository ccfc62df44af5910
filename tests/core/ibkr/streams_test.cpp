// The three stream threads: position polling, order updates as one-order lists, P&L metrics,
// and the end of all three on disconnect.
#include <gtest/gtest.h>

#include <sstream>

#include "core/ibkr/connect.hpp"
#include "core/ibkr/handle.hpp"
#include "core/ibkr/tws/wire.hpp"
#include "sim/tws/encode.hpp"
#include "sim_fixture.hpp"

using namespace tallyvox;
using namespace ibkr_test;
namespace simtws = tallyvox::sim::tws;

namespace {

// Runs the connector's stream threads against a simulated TWS and checks the events for positions,
// orders and account metrics that they put on one shared channel. A test starts the simulator,
// connects and starts the stream, then acts through the session handle or makes the simulator
// misbehave. Events from different threads have no fixed order between them, and reading one kind
// throws away the others that come before it. A step that must follow another therefore waits for
// a message count, an event or a state before it goes on. Every test ends with a disconnect and a
// join, so no thread outlives its simulator.
class IbkrStreams : public ::testing::Test {
protected:
    void start(ibkr::ConnectOptions options = fast_options(), simtws::SimOptions sim_opts = sim_options()) {
        connect_only(options, std::move(sim_opts));
        start_stream();
    }
    // Kept apart from start_stream so that a test can switch the account or set faults after
    // connecting but before the threads run.
    void connect_only(ibkr::ConnectOptions options = fast_options(), simtws::SimOptions sim_opts = sim_options()) {
        sim = std::make_unique<simtws::TwsSim>(std::move(sim_opts));
        auto connected = ibkr::connect(config_for(*sim), options);
        ASSERT_TRUE(connected) << connected.error().display();
        session = std::move(*connected);
    }
    void start_stream() {
        auto started = session.streamer->start();
        ASSERT_TRUE(started);
        stream = std::move(*started);
    }
    // The limit decides the type: with a price it is a limit order, without one a market order.
    Result<std::string> place(const std::string& symbol, double quantity, std::optional<double> limit) {
        return session.handle->place_order(symbol, Side::Buy, limit ? OrderType::Limit : OrderType::Market, quantity,
                                           limit, std::nullopt, TimeInForce::Day, std::nullopt, std::nullopt);
    }
    void TearDown() override {
        // The disconnect makes the stream thread finish, so it has to come before the join. Both
        // checks allow for a session and stream that a test has already reset.
        if (session.handle) session.handle->disconnect();
        if (stream.thread.joinable()) stream.thread.join();
    }
    // The next event of kind T within kPatience; other kinds are skipped.
    template <class T>
    std::optional<T> next() {
        // The deadline covers the whole search. Skipped events use up part of the same time, so a
        // steady flow of other kinds cannot keep a test waiting for ever.
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        BrokerEvent e;
        while (stream.events.recv_for(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          deadline - std::chrono::steady_clock::now()),
                                      e) == RecvStatus::Value) {
            if (auto* v = std::get_if<T>(&e)) return *v;
        }
        return std::nullopt;
    }

    // Declared first and so destroyed last, after the session and stream that talk to it.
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
    // The loop also ends when no event comes in time; the check after it tells that case from a
    // real switch.
    do {
        later = next<events::Positions>();
    } while (later && later->account_id != "U7654321");
    ASSERT_TRUE(later);
    ASSERT_EQ(later->positions.size(), 1u);
    EXPECT_EQ(later->positions[0].symbol, "SPY");
}

TEST_F(IbkrStreams, AFillMovesThePositionAtOnceAndTheOrderCarriesItsExecutionTime) {
    auto options = fast_options();
    options.timings.position_poll = std::chrono::hours(1);  // the check never comes in this test
    start(options);
    // The starting list must be read before the order is placed, so that 110 is known to be 100
    // plus the 10 bought.
    auto first = next_event<events::Positions>(stream, [](const events::Positions&) { return true; });
    ASSERT_TRUE(first);
    ASSERT_EQ(first->positions.at(0).symbol, "AAPL");
    EXPECT_EQ(first->positions.at(0).quantity, 100);
    auto placed = place("AAPL", 10, std::nullopt);  // fills at once
    ASSERT_TRUE(placed);
    const std::string id = submitted_id(*placed);
    // The position and the order come on threads of their own; either may be first.
    std::optional<events::Positions> moved;
    std::optional<Order> filled;
    BrokerEvent e;
    // Both kinds are collected in one loop because next() would throw away whichever of them came
    // first while looking for the other. The wait starts afresh with each event.
    while ((!moved || !filled) && stream.events.recv_for(kPatience, e) == RecvStatus::Value) {
        if (auto* p = std::get_if<events::Positions>(&e); p && !p->positions.empty() &&
                                                         p->positions[0].quantity == 110) {
            moved = *p;
        }
        if (auto* o = std::get_if<events::Orders>(&e); o && o->orders.at(0).orderId == id &&
                                                       o->orders[0].status == OrderStatus::Filled) {
            filled = o->orders[0];
        }
    }
    ASSERT_TRUE(moved) << "the position did not move with the fill";
    EXPECT_EQ(moved->account_id, "DU1234567");
    // The untouched TSLA position is still there: a fill publishes the whole list again, not only
    // the row that changed.
    ASSERT_EQ(moved->positions.size(), 2u);
    EXPECT_EQ(moved->positions[1].symbol, "TSLA");
    ASSERT_TRUE(filled);
    EXPECT_EQ(filled->transactionTime, "2026-01-05T15:00:00Z");  // 10:00 in New York
    EXPECT_EQ(filled->filledQuantity, 10);
}

TEST_F(IbkrStreams, PnlUpdatesBecomeMetricsWithAFreshSummary) {
    start();
    auto metrics = next<events::AccountMetrics>();
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->account_id, "DU1234567");
    // The three P&L values come from the update itself, while net liquidation and available funds
    // below come from the summary fetched for it.
    EXPECT_EQ(metrics->metrics.dayNetPl, 250.75);
    EXPECT_EQ(metrics->metrics.openPl, 125.5);
    EXPECT_EQ(metrics->metrics.dayClosedPl, -20.25);
    EXPECT_EQ(metrics->metrics.netLiquidation, 100000);
    EXPECT_EQ(metrics->metrics.availableFunds, 90000);
    // The summary has no value for these two, and they stay empty instead of showing zero.
    EXPECT_FALSE(metrics->metrics.settledFunds);
    EXPECT_FALSE(metrics->metrics.dayOpenPl);
}

TEST_F(IbkrStreams, EveryOrderChangeIsOneOrderList) {
    start();
    auto placed = session.handle->place_order("AAPL", Side::Buy, OrderType::Market, 10, std::nullopt, std::nullopt,
                                              TimeInForce::Day, std::nullopt, std::nullopt);
    ASSERT_TRUE(placed);
    std::vector<Coded<OrderStatus>> statuses;
    // The number of steps on the way to Filled is left open, since TWS may report one status more
    // than once. Only the first, the last and the presence of Working are checked.
    while (statuses.empty() || statuses.back() != OrderStatus::Filled) {
        auto orders = next<events::Orders>();
        ASSERT_TRUE(orders);
        // An update holds just the order that changed, so whoever receives it must merge it into
        // the known orders and not replace them.
        ASSERT_EQ(orders->orders.size(), 1u);
        EXPECT_EQ(orders->account_id, "DU1234567");
        EXPECT_EQ(orders->orders[0].orderId, "8");
        EXPECT_EQ(orders->orders[0].type, OrderType::Market);
        statuses.push_back(*orders->orders[0].status);
    }
    EXPECT_EQ(statuses.front(), OrderStatus::Pending);
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), OrderStatus::Working), statuses.end());
}

TEST_F(IbkrStreams, AStatusWithoutAnOpenOrderSendsNothingUntilTheOpenOrderComes) {
    start();
    // A status record says nothing about symbol, side or quantity, so there is no order to show
    // yet; it is kept until the open order arrives.
    sim->send_status_only(7, "Inactive");    // order 7 not yet seen by the stream
    sim->report_order(7, "Submitted");       // open order then status
    auto first = next<events::Orders>();
    auto second = next<events::Orders>();
    ASSERT_TRUE(first && second);
    // The open order is built with the status stored before it; then its own status follows.
    EXPECT_EQ(first->orders.at(0).status, OrderStatus::Rejected);
    EXPECT_EQ(second->orders.at(0).status, OrderStatus::Working);
}

TEST_F(IbkrStreams, DisconnectEndsAllThreeThreads) {
    auto options = fast_options();
    options.timings.position_poll = std::chrono::hours(1);  // the poller is waiting when disconnect comes
    start(options);
    // Seeing a metrics event first makes sure the P&L thread is past its start, so its exit line
    // can be expected in the log.
    ASSERT_TRUE(next<events::AccountMetrics>());  // the P&L thread is running
    ::testing::internal::CaptureStderr();
    session.handle->disconnect();
    // Joining covers only the position thread; the other two are known to have ended by the closed
    // channel below.
    stream.thread.join();
    BrokerEvent e;
    RecvStatus status;
    // Events already queued are still handed out after the disconnect, so they are drained until
    // the channel reports something else. A timeout would mean that a sender is still alive.
    do {
        status = stream.events.recv_for(kPatience, e);
    } while (status == RecvStatus::Value);
    // Every sending end is gone: the order and P&L threads have ended too.
    EXPECT_EQ(status, RecvStatus::Disconnected);
    // The log is read only now, after all the threads have ended, so their last lines are in it.
    std::string log = ::testing::internal::GetCapturedStderr();
    for (const char* line : {"[ibkr] disconnect: setting shutdown flag\n",
                             "[ibkr] disconnect: client dropped, subscriptions will unblock\n",
                             "[ibkr] position stream thread exited\n", "[ibkr] order stream thread exited\n",
                             "[ibkr] P&L stream thread exited\n"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
    // The connection must be gone on the TWS side too, not just in the connector.
    EXPECT_TRUE(sim->wait_until_no_sessions(kPatience));
}

TEST_F(IbkrStreams, TwsGoingAwayEndsTheThreads) {
    start();
    // No disconnect is called here: the lost connection alone has to end the threads and close the
    // channel.
    sim->drop_sessions();
    BrokerEvent e;
    RecvStatus status;
    do {
        status = stream.events.recv_for(kPatience, e);
    } while (status == RecvStatus::Value);
    EXPECT_EQ(status, RecvStatus::Disconnected);
}

TEST_F(IbkrStreams, OrdersTwsRefusesShowAsRejectedWithTheNoticeText) {
    start();
    struct Case {
        int code;
        std::string text;
    };
    const Case cases[] = {
        {201, "Order rejected - reason:The account does not have enough buying power."},
        {103, "Duplicate order id"},
        {321, "Error validating request.-'bN' : cause - The API interface is currently in Read-Only mode."},
        {435, "You must specify an account."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        simtws::Faults faults;
        faults.refuse_orders = simtws::Notice{c.code, c.text};
        // Setting the faults replaces the previous ones, so each pass refuses with its own notice.
        sim->set_faults(faults);
        ::testing::internal::CaptureStderr();
        auto placed = place("AAPL", 3, 100.5);
        // Placing still succeeds, because the refusal comes later as a notice. The id in the
        // answer is what links that notice to the order.
        ASSERT_TRUE(placed) << placed.error().display();
        const std::string id = submitted_id(*placed);
        // The order update comes before the rejection. Reading them the other way round would
        // throw the order away while looking for the rejection.
        auto orders = next<events::Orders>();
        auto rejection = next<events::OrderRejection>();
        // The capture is closed before the checks that can leave the test, so that it is not still
        // open when the next one starts.
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(orders && rejection);
        EXPECT_EQ(orders->account_id, "DU1234567");
        ASSERT_EQ(orders->orders.size(), 1u);
        const Order& o = orders->orders[0];
        EXPECT_EQ(o.orderId, id);
        EXPECT_EQ(o.orderChainId, "7001:" + id);  // no permId: TWS never took it
        EXPECT_EQ(o.status, OrderStatus::Rejected);
        EXPECT_EQ(o.rejectReason, c.text);
        // TWS sent no open order for this id, so the details shown here must come from what was
        // placed.
        EXPECT_EQ(o.instrument, "AAPL");
        EXPECT_EQ(o.account, "DU1234567");
        EXPECT_EQ(o.side, Side::Buy);
        EXPECT_EQ(o.type, OrderType::Limit);
        EXPECT_EQ(o.quantity, 3);
        EXPECT_EQ(o.limitPrice, 100.5);
        EXPECT_EQ(rejection->order_code, id);
        EXPECT_EQ(rejection->reason, c.text);
        // The logged line must hold the code, the order id and the full text, which is what ties a
        // log entry to one order.
        EXPECT_NE(log.find("[ibkr] TWS notice " + std::to_string(c.code) + " (id " + id + "): " + c.text + "\n"),
                  std::string::npos)
            << log;
    }
}

TEST_F(IbkrStreams, LoneRefusalsEndAnOrderTwsNeverTook) {
    auto opts = sim_options();
    // The limit lies between the quantities used below: 1 share passes, 1000 shares bring the size
    // notice 383.
    opts.world.precautionary_size_limit = 500;
    start(fast_options(), opts);
    struct Case {
        std::string symbol;
        double quantity;
        double price;
        int code;
        std::string text_start;
    };
    // Each order breaks one rule: a price of 150.005 is not a whole number of cents, the second
    // symbol is unknown, and 1000 shares are above the limit of 500.
    const Case cases[] = {
        {"AAPL", 1, 150.005, 110, "The price does not conform to the minimum price variation"},
        {"ZZZZQ", 1, 10.0, 200, "No security definition has been found"},
        {"AAPL", 1000, 140.0, 383, "The following order \"ID:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        auto placed = place(c.symbol, c.quantity, c.price);
        ASSERT_TRUE(placed) << placed.error().display();
        const std::string id = submitted_id(*placed);
        auto orders = next<events::Orders>();
        auto rejection = next<events::OrderRejection>();
        ASSERT_TRUE(orders && rejection);
        ASSERT_EQ(orders->orders.size(), 1u);
        const Order& o = orders->orders[0];
        EXPECT_EQ(o.orderId, id);
        EXPECT_EQ(o.status, OrderStatus::Rejected);
        ASSERT_TRUE(o.rejectReason);
        // Searching backwards from position 0 can match only at the start, so this is a "begins
        // with" test. The rest of the text, such as the order id in the last case, is left open.
        EXPECT_EQ(o.rejectReason->rfind(c.text_start, 0), 0u) << *o.rejectReason;
        EXPECT_EQ(o.instrument, c.symbol);
        EXPECT_EQ(rejection->order_code, id);
    }
}

TEST_F(IbkrStreams, ARefusalOfAnOrderTwsShowedWorkingLeavesIt) {
    start();
    auto placed = place("AAPL", 2, 140.0);  // below the market: stays working
    ASSERT_TRUE(placed);
    const std::string id = submitted_id(*placed);
    // Working must have been seen before the notice is injected, because that is what separates
    // this case from an order TWS never took.
    auto working = next_event<events::Orders>(stream, [](const events::Orders& e) {
        return e.orders.at(0).status == OrderStatus::Working;
    });
    ASSERT_TRUE(working);
    // A refusal of a later request about the order (a modification, say) is not its end.
    sim->inject(tallyvox::ibkr::tws::frame_payload(
        simtws::error_message(200, std::stoll(id), 321, "Error validating request.-'bN' : cause - Bad modify")));
    // Gives the stream an order event after the notice, so the loop below has something to stop at
    // instead of waiting for the full time.
    sim->report_order(std::stoll(id), "Submitted");
    BrokerEvent e;
    while (stream.events.recv_for(kPatience, e) == RecvStatus::Value) {
        // A rejection before that order event fails the test, and the order itself must still read
        // Working.
        EXPECT_FALSE(std::holds_alternative<events::OrderRejection>(e));
        if (auto* o = std::get_if<events::Orders>(&e)) {
            EXPECT_EQ(o->orders.at(0).status, OrderStatus::Working);
            break;
        }
    }
}

TEST_F(IbkrStreams, AnOrderWarningDoesNotEndTheOrderAndIsLogged) {
    start();
    const std::string text = "Warning: your order will not be placed at the exchange until 2026-01-05 09:30:00 US/Eastern";
    simtws::Faults faults;
    // The fault is the same one that refuses orders in the other tests; only the code 399 makes it
    // a warning. No order record follows it, so the order is neither shown nor ended.
    faults.refuse_orders = simtws::Notice{399, text};
    sim->set_faults(faults);
    ::testing::internal::CaptureStderr();
    auto refused = place("AAPL", 1, 100.01);
    ASSERT_TRUE(refused);
    // TWS answers in turn: once a later request is answered, the notice has been handled.
    ASSERT_TRUE(session.handle->search_symbol("AAPL"));
    // The fault is removed before the second order, so that TWS takes this one and reports it.
    sim->set_faults({});
    auto placed = place("AAPL", 1, 100.0);
    ASSERT_TRUE(placed);
    // The next order's first record shows that the notice before it has been handled.
    BrokerEvent e;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline && stream.events.recv_for(kPatience, e) == RecvStatus::Value) {
        if (auto* o = std::get_if<events::Orders>(&e)) {
            // An event for the first order would mean that the warning was treated as a refusal.
            EXPECT_NE(o->orders.at(0).orderId, submitted_id(*refused)) << "a warning does not end the order";
            if (o->orders.at(0).orderId == submitted_id(*placed)) break;
        }
        EXPECT_FALSE(std::holds_alternative<events::OrderRejection>(e));
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[ibkr] TWS notice 399 (id " + submitted_id(*refused) + "): " + text), std::string::npos)
        << log;
}

TEST_F(IbkrStreams, PnlFollowsTheAccountSwitch) {
    auto sim_opts = sim_options();
    // The second account gets numbers of its own, so metrics carrying the wrong account's P&L
    // would be noticed.
    sim_opts.world.account_pnl["U7654321"] = simtws::PnlValues{10.0, 5.0, 1.0};
    start(fast_options(), sim_opts);
    auto first = next<events::AccountMetrics>();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->account_id, "DU1234567");
    int first_request = -1;
    for (const auto& r : sim->received()) {
        // Message 92 asks for P&L and its first field is the request id. The id is noted before
        // the switch, because the cancel must name exactly this subscription.
        if (r.msg_id == 92) first_request = std::stoi(r.fields.at(0));
    }
    ASSERT_TRUE(session.handle->switch_account("U7654321"));
    std::optional<events::AccountMetrics> later;
    // Metrics for the old account may still be queued and are skipped; running out of time ends
    // the loop with nothing.
    do {
        later = next<events::AccountMetrics>();
    } while (later && later->account_id != "U7654321");
    ASSERT_TRUE(later);
    EXPECT_EQ(later->metrics.dayNetPl, 10.0);
    EXPECT_EQ(later->metrics.openPl, 5.0);
    // The summary follows the switch as well: 25000 is this account's value, against 100000 for
    // the first one.
    EXPECT_EQ(later->metrics.netLiquidation, 25000);
    // The old account's subscription was cancelled at TWS, the new one's opened.
    EXPECT_TRUE(sim->wait_for(
        [&](const simtws::Received& r) { return r.msg_id == 93 && r.fields.at(0) == std::to_string(first_request); },
        kPatience));
    EXPECT_TRUE(sim->wait_for(
        [](const simtws::Received& r) { return r.msg_id == 92 && r.fields.at(1) == "U7654321"; }, kPatience));
}

TEST_F(IbkrStreams, ASwitchBeforeTheStreamStartsIsFollowedToo) {
    auto sim_opts = sim_options();
    sim_opts.world.account_pnl["U7654321"] = simtws::PnlValues{10.0, 5.0, 1.0};
    connect_only(fast_options(), sim_opts);
    // The threads do not exist yet, so there is no running subscription to move. The stream has to
    // pick up the current account when it starts.
    ASSERT_TRUE(session.handle->switch_account("U7654321"));
    start_stream();
    auto metrics = next<events::AccountMetrics>();
    ASSERT_TRUE(metrics);
    // The numbers are the account's own, never the other account's P&L under its name.
    EXPECT_EQ(metrics->account_id, "U7654321");
    EXPECT_EQ(metrics->metrics.dayNetPl, 10.0);
    EXPECT_EQ(metrics->metrics.netLiquidation, 25000);
}

TEST_F(IbkrStreams, PnlUpdatesThatPiledUpAreDrainedToTheNewest) {
    auto options = fast_options();
    // With the position check out of the way, few other events mix with the metrics.
    options.timings.position_poll = std::chrono::hours(1);
    start(options);
    ASSERT_TRUE(next<events::AccountMetrics>());
    // The summary behind the next update is slow to come; meanwhile 50 more updates arrive.
    simtws::Faults faults;
    faults.hold_account_summaries = true;
    sim->set_faults(faults);
    // Message 62 asks for an account summary. Earlier updates have caused some already, so the
    // wait below counts from here.
    const size_t summaries = received_count(*sim, 62);
    sim->push_pnl(1);
    // Once this request has arrived, the P&L thread is held up by the first pushed update. Without
    // the wait, that update could be drained together with the 50 others.
    ASSERT_TRUE(sim->wait_for_count(62, summaries + 1, kPatience));
    sim->push_pnl(50);
    // Read after the pushes and before the release, so it is the value of the last update sent.
    const double newest = *sim->world().pnl.daily;
    sim->set_faults({});
    std::vector<double> shown;
    while (shown.empty() || shown.back() != newest) {
        auto metrics = next<events::AccountMetrics>();
        ASSERT_TRUE(metrics);
        shown.push_back(*metrics->metrics.dayNetPl);
    }
    // Of the 51 pushed updates only two are shown: the one whose summary was held, and the newest.
    // The 50 later pushes raise the daily P&L by 25 in total, which makes the held one newest -
    // 25.
    EXPECT_EQ(shown, (std::vector<double>{newest - 25.0, newest}));
}

TEST_F(IbkrStreams, AFailedPositionsFetchPublishesNothing) {
    auto options = fast_options();
    // Kept short because the list never ends in this test, and each fetch must run into this limit
    // before the next can begin.
    options.timings.client.request_timeout = std::chrono::milliseconds(300);
    connect_only(options);
    simtws::Faults faults;
    faults.positions_without_end = true;  // the rows come, their end never does
    // Set after connecting but before the stream starts, so the first poll already meets the
    // missing end.
    sim->set_faults(faults);
    const size_t before = received_count(*sim, 61);
    ::testing::internal::CaptureStderr();
    start_stream();
    // Two polls have asked: the first one has ended.
    ASSERT_TRUE(sim->wait_for_count(61, before + 2, kPatience));
    // Takes what is queued without waiting. The rows that did arrive must not be published, since
    // a partial list would look as if the other positions had been closed.
    while (auto event = stream.events.try_recv()) {
        EXPECT_FALSE(std::holds_alternative<events::Positions>(*event)) << "a partial list was published";
    }
    // A direct call meets the same missing end. It must return an error and not the rows received
    // so far.
    auto positions = session.handle->get_positions();
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(positions);
    EXPECT_EQ(positions.error().display(),
              "broker error: Failed to fetch positions: TWS did not finish the positions list in time");
    EXPECT_NE(log.find("[ibkr] failed to fetch positions: TWS did not finish the positions list in time\n"),
              std::string::npos)
        << log;
}

// TWS's notices about its own link to IB: under 1100 no order goes out (and none is kept to go
// out later); 1101 and 1102 let orders through again, and after 1101 the P&L is asked for again.
TEST_F(IbkrStreams, TwsLinkNoticesHoldOrdersAndAskForSubscriptionsAgain) {
    struct Case {
        int restored_code;
        bool subscribes_again;
    };
    for (const Case c : {Case{1101, true}, Case{1102, false}}) {
        SCOPED_TRACE(c.restored_code);
        start();
        ASSERT_TRUE(next<events::AccountMetrics>());
        // Only the IBKR handle gives access to the client, whose link state the test needs to
        // watch.
        auto ibkr_handle = std::dynamic_pointer_cast<ibkr::IbkrHandle>(session.handle);
        ASSERT_TRUE(ibkr_handle);
        auto client = ibkr_handle->client();
        ASSERT_TRUE(client);
        sim->send_link_notice(1100, "Connectivity between IB and Trader Workstation has been lost.");
        // The notice is handled on another thread, so the order must wait until the client has
        // taken it in; placed sooner, it could still go out.
        ASSERT_TRUE(poll_until([&] { return (*client)->ib_link_down(); }));
        auto refused = place("AAPL", 10, std::nullopt);
        // The call itself fails here, unlike a refusal by TWS, where placing succeeds and a
        // rejection follows.
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().display(),
                  "broker error: Failed to place order: TWS has lost its connection to IB (1100); no order can be "
                  "routed until it is restored");

        sim->send_link_notice(c.restored_code, "Connectivity between IB and Trader Workstation has been restored.");
        // The hold ends in the same way after both codes; orders are accepted once the client has
        // seen the notice.
        ASSERT_TRUE(poll_until([&] { return !(*client)->ib_link_down(); }));
        if (c.subscribes_again) {
            // Message 92 twice means the first P&L subscription and its repeat after the data was
            // lost.
            EXPECT_TRUE(sim->wait_for_count(92, 2, kPatience));
        }
        auto placed = place("AAPL", 5, std::nullopt);
        ASSERT_TRUE(placed) << placed.error().display();
        // The count below is taken only after an order message has arrived, as requests do not
        // reach the simulator the moment they are made.
        ASSERT_TRUE(sim->wait_for_msg(3, kPatience));
        // Only the order placed after the link came back reached TWS.
        EXPECT_EQ(received_count(*sim, 3), 1u);
        // The second code starts from a new simulator. The stream thread is joined here before its
        // object is replaced on the next line.
        TearDown();
        stream = {};
        session = {};
    }
}

// 2110: TWS lost its link to IB's servers, with the socket up; orders wait for 2106 (or 1102,
// 1101), as under 1100.
TEST_F(IbkrStreams, TwsServerLinkLossHoldsOrdersUntilTheFarmIsBack) {
    start();
    auto ibkr_handle = std::dynamic_pointer_cast<ibkr::IbkrHandle>(session.handle);
    ASSERT_TRUE(ibkr_handle);
    auto client = ibkr_handle->client();
    ASSERT_TRUE(client);
    sim->send_link_notice(2110, "Connectivity between Trader Workstation and server is broken. It will be restored "
                                "automatically.");
    // The loss is also announced as an event, so the screen can show it before anyone tries to
    // place an order.
    auto lost = next<events::BrokerLink>();
    ASSERT_TRUE(lost);
    EXPECT_FALSE(lost->up);
    EXPECT_EQ(lost->reason, "TWS lost its connection to IB's servers (2110)");
    auto refused = place("AAPL", 10, std::nullopt);
    ASSERT_FALSE(refused);
    // The message names the code that caused the hold, 2110 here, where the other test expects
    // 1100.
    EXPECT_EQ(refused.error().display(),
              "broker error: Failed to place order: TWS has lost its connection to IB (2110); no order can be routed "
              "until it is restored");
    sim->send_link_notice(2106, "HMDS data farm connection is OK:ushmds");
    // The client must have taken in the notice before the next order, which would otherwise still
    // be refused.
    ASSERT_TRUE(poll_until([&] { return !(*client)->ib_link_down(); }));
    auto placed = place("AAPL", 5, std::nullopt);
    ASSERT_TRUE(placed) << placed.error().display();
}
