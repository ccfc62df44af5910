// Connecting to the simulated TWS: client ids, account choice, the live-account guard, the
// first state and the failure texts with their hints.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include "core/ibkr/connect.hpp"
#include "core/ibkr/handle.hpp"
#include "core/ibkr/mapping.hpp"
#include "sim_fixture.hpp"

using namespace tallyvox;
using namespace ibkr_test;
namespace simtws = tallyvox::sim::tws;

namespace {

// Drives ibkr::connect against a simulated TWS and checks both ends: the session, state or error
// the caller gets, and the messages the simulator recorded. In the typical test a simulator is
// built, config_for points a config at it, connect runs with fast options, and the handle is
// disconnected at the end. The simulator acts on its own side of a socket, so steps that depend on
// it having seen something wait with a kPatience bound or poll. The reconnect fixture shares one
// simulator, one foreign client and one session with a working order; its tests drop that session
// and connect again from reconnect_config.
std::vector<int> started_client_ids(const simtws::TwsSim& s) {
    std::vector<int> ids;
    for (const auto& r : s.received()) {
        if (r.msg_id == 71) ids.push_back(std::stoi(r.fields.at(1)));
    }
    return ids;
}

// Looks only at what has been recorded when it is called and does not wait, so a false result is
// meaningful once the action that might have sent the message has returned.
bool requested(const simtws::TwsSim& s, int msg_id) {
    for (const auto& r : s.received()) {
        if (r.msg_id == msg_id) return true;
    }
    return false;
}

}  // namespace

// Follows one config through three connects: a fresh one, one after a clean disconnect, and one
// made while the second session is still open.
TEST(IbkrConnect, EveryConnectUsesTheConfiguredClientIdUntilTwsSaysItIsInUse) {
    simtws::TwsSim s(sim_options());
    auto config = config_for(s, std::nullopt);  // the default, 2001
    auto first = ibkr::connect(config, fast_options());
    ASSERT_TRUE(first) << first.error().display();
    first->handle->disconnect();
    // The simulator must have let go of 2001 before the next connect, or that connect could be
    // told the id is in use and move on to 2002.
    ASSERT_TRUE(s.wait_until_no_sessions(kPatience));
    // A reconnect keeps the id, so the orders placed before it can still be cancelled.
    auto second = ibkr::connect(config, fast_options());
    ASSERT_TRUE(second) << second.error().display();
    // While that session holds 2001, TWS answers 326 and the next id is tried.
    ::testing::internal::CaptureStderr();
    auto third = ibkr::connect(config, fast_options());
    // Ends the capture before the assertion below. A failed ASSERT returns from the test at once,
    // and stderr would otherwise stay captured. The capture spans one connect, so the log holds
    // that connect's lines alone.
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(third) << third.error().display();
    // One entry per attempt, not per session: 2001 for the first connect, 2001 for the second,
    // then 2001 refused and 2002 accepted for the third.
    EXPECT_EQ(started_client_ids(s), (std::vector<int>{2001, 2001, 2001, 2002}));
    const auto in_use = log.find("[ibkr] client_id=2001 is in use at TWS (326); trying client_id=2002\n");
    ASSERT_NE(in_use, std::string::npos) << log;
    // The search starts at the position of the in-use line, so this also proves the order: first
    // the refusal is logged, then the new attempt.
    EXPECT_NE(log.find("[ibkr] connecting to " + s.address() + " with client_id=2002\n", in_use), std::string::npos)
        << log;
    second->handle->disconnect();
    third->handle->disconnect();
}

// Runs without a simulator and needs the connect to fail, so it relies on no TWS or Gateway
// listening on port 4002 of the machine that runs it.
TEST(IbkrConnect, DefaultAddressIsTheLocalGatewayPaperPort) {
    Config config;  // no address, no client id
    const int id = 2001;
    auto session = ibkr::connect(config, fast_options());
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind(), ErrorKind::BrokerError);
    const std::string expected_start =
        "Failed to connect to TWS/Gateway at 127.0.0.1:4002 (client_id=" + std::to_string(id) + "): ";
    // rfind with position 0 can match only at the very start, which makes it a starts-with test.
    // What follows the colon is the reason for the failure and is left open; it is printed if the
    // check fails.
    EXPECT_EQ(session.error().text().rfind(expected_start, 0), 0u) << session.error().text();
}

// Checks the hints twice: first the plain mapping from failure kind to hint, then complete error
// texts produced by a simulator that refuses in three different ways.
TEST(IbkrConnect, FailuresCarryTheClientTextAndAHint) {
    const std::string rejected =
        " \u2014 TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). Check that "
        "TWS is running and API connections are enabled.";
    const std::string not_running = " \u2014 is TWS/Gateway running and accepting API connections?";
    struct HintCase {
        ibkr::tws::ConnectFailure failure;
        std::string hint;
    };
    // A close during the handshake and a reset share one hint, a refused connection has its own,
    // and the last two kinds get an empty string, so nothing is appended for them.
    const HintCase hints[] = {
        {ibkr::tws::ConnectFailure::ClosedDuringHandshake, rejected},
        {ibkr::tws::ConnectFailure::Reset, rejected},
        {ibkr::tws::ConnectFailure::Refused, not_running},
        {ibkr::tws::ConnectFailure::TooOld, ""},
        {ibkr::tws::ConnectFailure::Other, ""},
    };
    for (const auto& c : hints) EXPECT_EQ(ibkr::connection_hint(c.failure), c.hint) << static_cast<int>(c.failure);

    // Against the simulator: the scripted refusals end in the texts the hints look for.
    struct SimCase {
        const char* name;
        bool refuse;
        bool reject_id;
        int version;
        std::string hint;
    };
    // The columns are the name, refuse_connections, reject_client_ids, the server version and the
    // expected hint. Each row has one cause of failure; the first two leave the version at 200 so
    // that it cannot be the reason.
    const SimCase cases[] = {
        {"socket closed at once", true, false, 200, rejected},
        {"client id in use", false, true, 200, rejected},
        {"server too old", false, false, 180, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto opts = sim_options(c.version);
        opts.faults.refuse_connections = c.refuse;
        opts.faults.reject_client_ids = c.reject_id;
        simtws::TwsSim s(opts);
        auto session = ibkr::connect(config_for(s), fast_options());
        ASSERT_FALSE(session);
        const std::string& text = session.error().text();
        // The prefix stops before the id's value, so the check holds whichever client id the
        // message names after the attempts.
        EXPECT_EQ(text.rfind("Failed to connect to TWS/Gateway at " + s.address() + " (client_id=", 0), 0u) << text;
        // An ends-with test. The size is compared first because text.size() - c.hint.size() is
        // unsigned and would wrap for a text shorter than the hint. An empty hint compares zero
        // characters and passes, which leaves the prefix check above to cover the old server.
        EXPECT_EQ(text.size() >= c.hint.size() && text.compare(text.size() - c.hint.size(), c.hint.size(), c.hint) == 0,
                  true)
            << text;
    }
}

// The simulated world lists two accounts, and the first is the fallback. Choosing the live one
// takes both its id in the config and allow_live set to true.
TEST(IbkrConnect, PicksTheConfiguredAccountOnlyWhenTwsListsIt) {
    struct Case {
        std::optional<std::string> preferred;
        bool allow_live;
        std::string current;
    };
    const Case cases[] = {
        {std::nullopt, false, "DU1234567"},
        {"DU9999999", false, "DU1234567"},  // not listed: the first account, no error
        {"U7654321", true, "U7654321"},
    };
    for (const auto& c : cases) {
        simtws::TwsSim s(sim_options());
        auto config = config_for(s);
        config.account.id = c.preferred;
        config.account.allow_live = c.allow_live;
        auto session = ibkr::connect(config, fast_options());
        ASSERT_TRUE(session) << session.error().display();
        ASSERT_TRUE(session->state.current_account);
        EXPECT_EQ(session->state.current_account->id, c.current);
        // Choosing an account does not shorten the list; both stay in the state whichever is
        // current.
        EXPECT_EQ(session->state.accounts.size(), 2u);
        // connect() alone does not mark the state as connected, even though the session is open;
        // the streamer, which is started separately, has not been started here.
        EXPECT_FALSE(session->state.connected);
        EXPECT_EQ(session->state.status, "Disconnected");
        session->handle->disconnect();
    }
}

TEST(IbkrConnect, LiveAccountGuardOpensNoSubscription) {
    auto opts = sim_options();
    // The live account comes first in the list, so it is the one connect settles on, as the error
    // text below shows.
    opts.world.accounts = {"U7654321", "DU1234567"};
    simtws::TwsSim s(opts);
    auto session = ibkr::connect(config_for(s), fast_options());
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind(), ErrorKind::LiveAccountGuard);
    EXPECT_EQ(session.error().display(),
              "live account guard: account U7654321 is not a paper account (paperMoney=Some(false)). Set allow_live = "
              "true to trade on live accounts.");
    // These ids are among the requests a successful connect makes (see the sequence checked in the
    // first-state test), so none may appear once the guard has refused the account.
    for (int msg_id : {61, 16, 62, 92}) EXPECT_FALSE(requested(s, msg_id)) << msg_id;
    // The simulator notices the close on its own side of the socket, a little after connect
    // returns, hence a wait instead of a direct check.
    EXPECT_TRUE(s.wait_until_no_sessions(kPatience));  // the connection was closed
}

// Compares the first state with the simulator's default world, then checks the requests that
// produced it, their order and some of their fields.
TEST(IbkrConnect, FirstStateHoldsTheCurrentAccountsPositionsOrdersAndMetrics) {
    simtws::TwsSim s(sim_options());
    auto session = ibkr::connect(config_for(s), fast_options());
    ASSERT_TRUE(session) << session.error().display();
    const auto& st = session->state;
    ASSERT_EQ(st.positions.size(), 2u);  // flat MSFT and the other account's SPY left out
    EXPECT_EQ(st.positions[0].symbol, "AAPL");
    EXPECT_EQ(st.positions[0].quantity, 100);
    EXPECT_EQ(st.positions[1].symbol, "TSLA");
    EXPECT_EQ(st.positions[1].cost, 1250);
    ASSERT_EQ(st.orders.size(), 1u);
    EXPECT_EQ(st.orders[0].orderId, "7");
    EXPECT_EQ(st.orders[0].status, OrderStatus::Working);
    EXPECT_EQ(st.orders[0].type, OrderType::Limit);
    EXPECT_EQ(st.orders[0].tif, TimeInForce::Gtc);
    ASSERT_TRUE(st.metrics);
    EXPECT_EQ(st.metrics->netLiquidation, 100000);
    EXPECT_EQ(st.metrics->stockBuyingPower, 400000);
    EXPECT_EQ(st.metrics->openPl, 125.5);  // from the ledger rows
    EXPECT_EQ(st.metrics->dayClosedPl, -20.25);
    // Requests in the order connect makes them, with the summary's tag list; then the quotes of
    // the two open positions.
    ASSERT_TRUE(s.wait_for_count(1, 2, kPatience));
    std::vector<int> order;
    for (const auto& r : s.received()) {
        // Messages 63 and 64 are left out of the sequence, so the comparison below does not depend
        // on whether or where they arrive.
        if (r.msg_id != 64 && r.msg_id != 63) order.push_back(r.msg_id);
        if (r.msg_id == 62) {
            EXPECT_EQ(r.fields.at(2), "All");
            EXPECT_EQ(r.fields.at(3), ibkr::kSummaryTags);
        }
        if (r.msg_id == 92) {
            // The first field is compared with itself, so its value is free; what is pinned is the
            // account, the empty last field and the total of three fields.
            EXPECT_EQ(r.fields, (std::vector<std::string>{r.fields[0], "DU1234567", ""}));
        }
    }
    // A current-time request goes ahead of the positions request and marks where its answers begin.
    EXPECT_EQ(order, (std::vector<int>{71, 17, 49, 61, 16, 62, 92, 1, 1}));
    session->handle->disconnect();
}

TEST(IbkrConnect, AnEmptyAccountGivesAnEmptyFirstState) {
    auto opts = sim_options();
    opts.world = simtws::empty_paper_world("DU5555555");
    simtws::TwsSim s(opts);
    auto session = ibkr::connect(config_for(s), fast_options());
    ASSERT_TRUE(session) << session.error().display();
    EXPECT_TRUE(session->state.positions.empty());
    EXPECT_TRUE(session->state.orders.empty());
    // The empty first state was checked without a stream. Starting the streamer now shows that
    // emptiness is also sent as an event, so a listener can tell "no positions" from "nothing
    // received yet".
    auto stream = session->streamer->start();
    ASSERT_TRUE(stream);
    // The first poll sends an empty Positions for the account.
    BrokerEvent event;
    bool seen = false;
    // Events of other kinds may come first and are skipped. The loop also ends when no event
    // arrives within kPatience or the channel stops giving values; seen then stays false and the
    // check below fails without hanging.
    while (!seen && stream->events.recv_for(kPatience, event) == RecvStatus::Value) {
        if (auto* p = std::get_if<events::Positions>(&event)) {
            EXPECT_EQ(p->account_id, "DU5555555");
            EXPECT_TRUE(p->positions.empty());
            seen = true;
        }
    }
    EXPECT_TRUE(seen);
    session->handle->disconnect();
    // The disconnect has to come before this join, which waits for the stream thread to finish.
    stream->thread.join();
}

// Adds a second order, 300 of 800 filled, to the world and expects the same figures from the first
// state and from a later get_orders.
TEST(IbkrConnect, PartlyFilledOrdersKeepTheirFillsInTheFirstStateAndOnDemand) {
    auto opts = sim_options();
    simtws::SimOrder partly = opts.world.orders.front();
    partly.order_id = 9;
    partly.perm_id = 1'000'000'009;
    partly.symbol = "AAPL";
    partly.con_id = 265598;
    partly.quantity = 800;
    partly.filled = 300;
    partly.avg_fill_price = 150.25;
    partly.last_fill_price = 150.25;
    opts.world.orders.push_back(partly);
    simtws::TwsSim s(opts);
    auto session = ibkr::connect(config_for(s), fast_options());
    ASSERT_TRUE(session) << session.error().display();
    // Both sources go through the same checks. The ASSERT in here returns from the lambda only,
    // which protects the indexing below it but does not stop the test. orders[1] is the added
    // order, since it follows the default one in the world.
    auto check = [](const std::vector<Order>& orders) {
        ASSERT_EQ(orders.size(), 2u);
        const Order& o = orders[1];
        EXPECT_EQ(o.orderId, "9");
        EXPECT_EQ(o.quantity, 800);
        EXPECT_EQ(o.filledQuantity, 300);
        // 800 ordered less 300 filled leaves 500.
        EXPECT_EQ(o.remainingQuantity, 500);
        EXPECT_EQ(o.averagePrice, 150.25);
        EXPECT_EQ(orders[0].filledQuantity, 0);
    };
    check(session->state.orders);
    // The resync after a reconnect asks the same way.
    auto again = session->handle->get_orders();
    ASSERT_TRUE(again);
    check(*again);
    session->handle->disconnect();
}

// The two added orders share order id 0, so keying by order id would merge them into one. Their
// perm ids 900 and 901 keep them apart and serve as the chain id that cancel_order takes.
TEST(IbkrConnect, OrdersAreKeyedByPermIdSoManualOrdersWithIdZeroStayApart) {
    auto opts = sim_options();
    for (int64_t perm : {900, 901}) {
        simtws::SimOrder manual = opts.world.orders.front();
        manual.order_id = 0;  // entered by hand in TWS
        manual.client_id = 0;
        manual.perm_id = perm;
        // Gives each order its own quantity, 900 - 890 = 10 and 901 - 890 = 11, so a mix-up
        // between the two would show.
        manual.quantity = static_cast<double>(perm - 890);
        opts.world.orders.push_back(manual);
    }
    simtws::TwsSim s(opts);
    auto session = ibkr::connect(config_for(s), fast_options());
    ASSERT_TRUE(session) << session.error().display();
    const auto& orders = session->state.orders;
    ASSERT_EQ(orders.size(), 3u);
    EXPECT_EQ(orders[1].orderId, "0");
    EXPECT_EQ(orders[1].orderChainId, "900");
    EXPECT_EQ(orders[1].quantity, 10);
    EXPECT_EQ(orders[2].orderId, "0");
    EXPECT_EQ(orders[2].orderChainId, "901");
    EXPECT_EQ(orders[2].quantity, 11);
    // TWS lets only the placing client cancel; the cancel is refused before it reaches TWS.
    auto cancelled = session->handle->cancel_order("", "901");
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().display(),
              "broker error: Cannot cancel order 0: it was entered in TWS (client id 0), and TWS lets only that "
              "client cancel it");
    // The refusal must come from the handle itself: no cancel message, id 4, was recorded by the
    // simulator.
    EXPECT_FALSE(requested(s, 4));
    session->handle->disconnect();
}

// Another program holds the configured id 7001, so the session runs as 7002 and places a
// working order; then the link drops and TWS keeps 7002 for a while.
class IbkrReconnectClientId : public ::testing::Test {
protected:
    // The order matters: the blocker has to hold 7001 before connect runs, or the session would
    // get 7001 itself and the tests would not see a fallback id.
    void SetUp() override {
        auto blocked = ibkr::tws::Client::connect("127.0.0.1", sim.port(), 7001);
        ASSERT_TRUE(blocked) << blocked.error().display();
        // Kept in a member so that this client, and its hold on 7001, lasts for the whole test,
        // including the second connect.
        blocker = *blocked;
        auto connected = ibkr::connect(config_for(sim), fast_options());
        ASSERT_TRUE(connected) << connected.error().display();
        first = std::move(*connected);
        auto placed = first.handle->place_order("AAPL", Side::Buy, OrderType::Limit, 2, 140.0, std::nullopt,
                                                TimeInForce::Day, std::nullopt, std::nullopt);
        ASSERT_TRUE(placed);
        order_id = submitted_id(*placed);
        // The order must have reached the simulator before a test drops the link, or a later fetch
        // might not find it.
        ASSERT_TRUE(sim.wait_for_msg(3, kPatience));
    }
    // The fault is set before the disconnect so that it already applies to this drop. The poll
    // then waits until 7002 has no session any more, although the simulator goes on refusing that
    // id for the hold time.
    void drop_holding_for(std::chrono::milliseconds hold) {
        simtws::Faults faults;
        faults.client_id_held_after_drop = hold;
        sim.set_faults(faults);
        first.handle->disconnect();
        ASSERT_TRUE(poll_until([&] {
            auto ids = sim.session_client_ids();
            return std::find(ids.begin(), ids.end(), 7002) == ids.end();
        }));
    }
    // The key the page has for the working order, as a fetch shows it.
    std::optional<Order> working_order(BrokerHandle& handle) {
        // Returns nullopt both when the fetch fails and when the order is not among the results.
        // The caller uses the found order's orderChainId for the cancel, because cancel_order
        // takes that key.
        auto orders = handle.get_orders();
        if (!orders) return std::nullopt;
        for (const auto& o : *orders) {
            if (o.orderId == order_id) return o;
        }
        return std::nullopt;
    }

    // Declared first, so it is destroyed last, after the session and the blocker that are
    // connected to it.
    simtws::TwsSim sim{sim_options()};
    std::shared_ptr<ibkr::tws::Client> blocker;
    BrokerSession first;
    std::string order_id;
};

TEST_F(IbkrReconnectClientId, AReconnectAsksAgainForTheIdItsSessionHeldAndCanCancelItsOrders) {
    drop_holding_for(300ms);
    auto options = fast_options();
    // 200 retries with 50 ms between them give about 10 s, far beyond the 300 ms hold, so a slow
    // machine does not run out of tries before the id is free.
    options.held_id_retries = 200;
    options.timings.held_client_id_wait = 50ms;
    // The plain config still names 7001, which the blocker holds. reconnect_config carries over
    // what the lost session was using, so this attempt starts at 7002.
    auto again = ibkr::connect(first.handle->reconnect_config(config_for(sim)), options);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(started_client_ids(sim).back(), 7002);
    auto order = working_order(*again->handle);
    ASSERT_TRUE(order);
    auto cancelled = again->handle->cancel_order("", *order->orderChainId);
    ASSERT_TRUE(cancelled) << cancelled.error().display();
    EXPECT_EQ(*cancelled, "Order " + order_id + " cancelled");
    again->handle->disconnect();
}

// With 7001 held by the blocker and 7002 held for an hour, the retries run out and the session
// continues as 7003. It can see the old order but may not cancel it.
TEST_F(IbkrReconnectClientId, OrdersOfAnIdTheSessionCouldNotGetBackAreRefusedACancelWithTheReason) {
    drop_holding_for(std::chrono::hours(1));
    auto again = ibkr::connect(first.handle->reconnect_config(config_for(sim)), fast_options());
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(started_client_ids(sim).back(), 7003);
    auto order = working_order(*again->handle);
    ASSERT_TRUE(order);
    // Counted before the call, so the comparison afterwards shows that the refused cancel sent
    // nothing.
    const size_t cancels = received_count(sim, 4);
    auto cancelled = again->handle->cancel_order("", *order->orderChainId);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().display(), "broker error: Cannot cancel order " + order_id +
                                               ": it was placed by client id 7002, and TWS lets only that client "
                                               "cancel it");
    EXPECT_EQ(received_count(sim, 4), cancels);
    again->handle->disconnect();
}

TEST(IbkrConnect, WhenTwsMovesItsApiSocketTheReconnectFollowsIt) {
    simtws::TwsSim s(sim_options());
    const Config configured = config_for(s);
    auto session = ibkr::connect(configured, fast_options());
    ASSERT_TRUE(session) << session.error().display();
    // The session exposes the general broker handle; the cast reaches the IBKR one, whose client
    // shows when the link is really gone.
    auto handle = std::dynamic_pointer_cast<ibkr::IbkrHandle>(session->handle);
    ASSERT_TRUE(handle);
    auto client = handle->client();
    ASSERT_TRUE(client);
    const uint16_t moved = s.move_api_port();
    // The old connection has to be seen as lost before the reconnect config is asked for, as it
    // would be in a real reconnect.
    ASSERT_TRUE(poll_until([&] { return !(*client)->connected(); }));
    handle->disconnect();  // as the reconnect does with the lost session
    const Config again_config = handle->reconnect_config(configured);
    // The configured address still has the old port, so the new one can only have come from the
    // lost session's handle.
    EXPECT_EQ(again_config.broker.gateway_address, "127.0.0.1:" + std::to_string(moved));
    auto again = ibkr::connect(again_config, fast_options());
    ASSERT_TRUE(again) << again.error().display();
    again->handle->disconnect();
}
