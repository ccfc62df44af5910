// Order entry and lookups through the IbkrHandle against the simulated TWS.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/ibkr/connect.hpp"
#include "core/ibkr/handle.hpp"
#include "sim_fixture.hpp"

using namespace tallyvox;
using namespace ibkr_test;
namespace simtws = tallyvox::sim::tws;

namespace {

// Runs order entry, cancels and lookups through a broker handle connected to an in-process TWS
// simulator, then checks both the answers the handle gives and the raw messages the simulator
// received. The fixture starts the simulator, connects to it and keeps the session's handle; the
// plain TEST cases build their own pair because they need shorter timeouts or a fresh simulator.
// Order ids start at 42 in the fixture, so the tests can name ids literally. Faults are set only
// after connecting, so that the connection itself is made undisturbed.
class IbkrTrading : public ::testing::Test {
protected:
    // The simulator must exist before connect, since config_for takes its settings from it. A
    // failed ASSERT here returns before handle is assigned, and GoogleTest still runs TearDown,
    // which is why TearDown checks handle for null.
    void SetUp() override {
        auto opts = sim_options();
        opts.world.next_order_id = 42;
        // A listed stock whose details carry no company name.
        opts.world.contracts.push_back({1234567, "ZVZZT", "NASDAQ", "", "", "", 0.01, 10.0, "", ""});
        sim = std::make_unique<simtws::TwsSim>(opts);
        auto options = fast_options();
        // Some cases send 1600 orders; the pacing is tested on its own (client_test).
        options.timings.client.max_messages_per_second = 0;
        auto connected = ibkr::connect(config_for(*sim), options);
        ASSERT_TRUE(connected) << connected.error().display();
        session = std::move(*connected);
        handle = session.handle;
    }
    void TearDown() override {
        if (handle) handle->disconnect();
    }

    // Turns the page's words into enums and leaves the other optional arguments unset. A GTD order
    // placed through this helper therefore never carries an expiry date, which
    // OrderValidationComesBeforeTheClient relies on.
    Result<std::string> place(const std::string& side, const std::string& type, double qty,
                              std::optional<double> price, const std::string& tif, const std::string& symbol = "AAPL") {
        return handle->place_order(symbol, from_page_word<Side>(side), from_page_word<OrderType>(type), qty, price,
                                   std::nullopt, from_page_word<TimeInForce>(tif), std::nullopt, std::nullopt);
    }
    // The placeOrder the simulator received for an order id.
    std::vector<std::string> received_order(const std::string& order_id) {
        // The handle can return before the simulator has read the message, hence the wait. EXPECT
        // is used because ASSERT does not compile in a function that returns a value. On a timeout
        // the result is an empty vector, so callers have to check the size or use at() before
        // reading a field.
        EXPECT_TRUE(sim->wait_for(
            [&](const simtws::Received& r) { return r.msg_id == 3 && r.fields.at(0) == order_id; }, kPatience));
        for (const auto& r : sim->received()) {
            if (r.msg_id == 3 && r.fields.at(0) == order_id) return r.fields;
        }
        return {};
    }

    // Members are destroyed in reverse order, so the handle and the session go before the
    // simulator they are connected to.
    std::unique_ptr<simtws::TwsSim> sim;
    BrokerSession session;
    std::shared_ptr<BrokerHandle> handle;
};

}  // namespace

TEST_F(IbkrTrading, PlacesStockOrdersWithTheTicketsFields) {
    struct Case {
        std::string side, type;
        double qty;
        std::optional<double> price;
        std::string tif;
        // placeOrder fields: action, quantity, type, limit price, tif
        std::vector<std::string> wire;
    };
    const Case cases[] = {
        {"BUY", "MARKET", 10, std::nullopt, "DAY", {"BUY", "10", "MKT", "", "DAY"}},
        {"SELL", "LIMIT", 5, 150.25, "GTC", {"SELL", "5", "LMT", "150.25", "GTC"}},
        {"SELL_SHORT", "LIMIT", 2.5, 99.5, "IOC", {"SELL", "2.5", "LMT", "99.5", "IOC"}},
    };
    // Follows next_order_id from SetUp: the three cases must get 42, 43 and 44, one id per
    // accepted order with no gaps.
    int64_t id = 42;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type + " " + c.tif);
        auto answer = place(c.side, c.type, c.qty, c.price, c.tif);
        ASSERT_TRUE(answer) << answer.error().display();
        EXPECT_EQ(*answer, "Order " + std::to_string(id) + " submitted");
        auto f = received_order(std::to_string(id));
        // Must stay fatal: received_order gives an empty vector when nothing arrived, and the
        // indexing below would run past its end.
        ASSERT_EQ(f.size(), 118u);
        EXPECT_EQ(f[2], "AAPL");
        EXPECT_EQ(f[3], "STK");
        EXPECT_EQ(f[8], "SMART");
        EXPECT_EQ(f[10], "USD");
        // Field 19 is left out of the comparison. The expected values also pin the formatting: 10
        // goes out as "10" without decimals, 2.5 keeps its fraction, a missing price is an empty
        // field, and SELL_SHORT is sent as plain SELL.
        EXPECT_EQ((std::vector<std::string>{f[15], f[16], f[17], f[18], f[20]}), c.wire);
        // The account the order is booked to; SwitchAccountThenPlace checks that this same field
        // follows a switch.
        EXPECT_EQ(f[22], "DU1234567");
        ++id;
    }
}

TEST_F(IbkrTrading, OrderValidationComesBeforeTheClient) {
    struct Case {
        std::string type;
        std::optional<double> price;
        std::string error;
    };
    const Case cases[] = {
        {"LIMIT", std::nullopt, "broker error: Limit price required for LIMIT orders"},
        {"STOP", 10.0, "broker error: Unsupported order type: STOP"},
        {"MARKET", std::nullopt, "broker error: IBKR client disconnected"},
    };
    // Disconnecting first is what proves the order of the checks. The LIMIT and STOP cases still
    // report their own errors, so they were refused before the connection was looked at, while the
    // valid MARKET order gets as far as the disconnected client.
    handle->disconnect();
    for (const auto& c : cases) {
        auto answer = place("BUY", c.type, 1, c.price, "DAY");
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().display(), c.error);
    }
    // A good-till-date order without its date would rest as a day order, or be refused by TWS.
    auto gtd = place("BUY", "LIMIT", 1, 10.0, "GTD");
    // The handle is still disconnected and the order has a limit price, so this message shows that
    // the missing date is also caught before the client is reached.
    ASSERT_FALSE(gtd);
    EXPECT_EQ(gtd.error().display(), "broker error: GTD orders need an expiry date; none was given");
}

TEST_F(IbkrTrading, CancelWaitsForTheCancellation) {
    auto placed = place("BUY", "LIMIT", 3, 100.0, "DAY");  // below the market: stays working
    ASSERT_TRUE(placed);
    ASSERT_EQ(*placed, "Order 42 submitted");
    // The leading plus sign is accepted and dropped: "+42" is parsed as a number and goes out as
    // "42", which the scan below looks for.
    auto cancelled = handle->cancel_order("ignored", "+42");
    ASSERT_TRUE(cancelled) << cancelled.error().display();
    EXPECT_EQ(*cancelled, "Order 42 cancelled");
    bool sent = false;
    // No wait is needed here, because the successful answer means the simulator has already
    // handled the cancel request.
    for (const auto& r : sim->received()) sent |= r.msg_id == 4 && r.fields.at(0) == "42";
    EXPECT_TRUE(sent);
    // The simulator's world holds an order before any is placed
    // (FixedAnswersAndTheDisconnectedHandle counts one), so back() picks the one placed here.
    EXPECT_EQ(sim->world().orders.back().status, "Cancelled");
}

TEST_F(IbkrTrading, CancelRefusals) {
    auto filled = place("BUY", "MARKET", 1, std::nullopt, "DAY");  // fills at once
    ASSERT_TRUE(filled);
    struct Case {
        std::string id;
        std::string error_start;
    };
    // The first four ids are refused while parsing: trailing letters, no digits, two signs, and
    // 2147483648, which is one more than a signed 32-bit integer holds. The last two parse, -7
    // included, so their refusals carry the text TWS answered with.
    const Case cases[] = {
        {"12a", "broker error: Invalid order ID: 12a"},
        {"", "broker error: Invalid order ID: "},
        {"+-5", "broker error: Invalid order ID: +-5"},
        {"2147483648", "broker error: Invalid order ID: 2147483648"},
        {"42", "broker error: Failed to cancel order: OrderId 42 that needs to be cancelled cannot be cancelled"},
        {"-7", "broker error: Failed to cancel order: OrderId -7 that needs to be cancelled is not found"},
    };
    for (const auto& c : cases) {
        auto answer = handle->cancel_order("", c.id);
        ASSERT_FALSE(answer) << c.id;
        // rfind with position 0 can match only at the start, so this tests for a prefix and
        // tolerates whatever follows the expected text.
        EXPECT_EQ(answer.error().display().rfind(c.error_start, 0), 0u) << answer.error().display();
    }
}

TEST_F(IbkrTrading, SymbolSearch) {
    auto none = handle->search_symbol("ZZZZ");
    ASSERT_TRUE(none) << none.error().display();
    // No match is a successful answer with an empty list, not an error.
    EXPECT_TRUE(none->empty());
    auto some = handle->search_symbol("AA");
    ASSERT_TRUE(some);
    ASSERT_EQ(some->size(), 2u);
    EXPECT_EQ((*some)[0].symbol, "AAPL");
    EXPECT_EQ((*some)[0].id, "265598");
    EXPECT_EQ((*some)[0].description, "APPLE INC");
    EXPECT_EQ((*some)[0].instrument_type, "STK");
    // Search results leave the exchange and the tick size unset, rather than filling in a default.
    EXPECT_FALSE((*some)[0].exchange);
    EXPECT_FALSE((*some)[0].tick_size);
    EXPECT_EQ((*some)[1].symbol, "AAL");
}

TEST_F(IbkrTrading, InstrumentDetails) {
    auto aapl = handle->get_instrument_info("AAPL");
    ASSERT_TRUE(aapl) << aapl.error().display();
    EXPECT_EQ(aapl->id, "265598");
    EXPECT_EQ(aapl->symbol, "AAPL");
    EXPECT_EQ(aapl->description, "APPLE INC");
    EXPECT_EQ(aapl->type, "STK");
    EXPECT_EQ(aapl->currency, "USD");
    EXPECT_EQ(aapl->priceIncrement, 0.01);
    EXPECT_FALSE(aapl->multiplier);
    EXPECT_EQ(aapl->tradingHours,
              "20260105:0400-20260105:2000; 20260106:0400-20260106:2000; 20260110:CLOSED");
    EXPECT_FALSE(aapl->lotSize);

    // An unknown symbol is an error here, unlike in the search, and the message keeps both the
    // text and the code from TWS.
    auto unknown = handle->get_instrument_info("NOPE");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().display(),
              "broker error: Contract details failed: No security definition has been found for the request (code "
              "200)");
}

TEST_F(IbkrTrading, SwitchAccountThenPlace) {
    ASSERT_TRUE(handle->switch_account("U7654321"));
    auto placed = place("BUY", "LIMIT", 1, 500.0, "DAY", "SPY");
    ASSERT_TRUE(placed);
    // at() throws if the order never arrived and the vector is empty, which fails the test instead
    // of reading out of bounds.
    EXPECT_EQ(received_order("42").at(22), "U7654321");
    auto positions = handle->get_positions();
    ASSERT_TRUE(positions);
    // Positions follow the switched account too: one SPY position, where the account used by
    // default has AAPL and TSLA.
    ASSERT_EQ(positions->size(), 1u);
    EXPECT_EQ((*positions)[0].symbol, "SPY");
}

TEST_F(IbkrTrading, FixedAnswersAndTheDisconnectedHandle) {
    EXPECT_EQ(handle->broker_name(), "ibkr");
    auto close = handle->close_position("AAPL", "AAPL");
    ASSERT_FALSE(close);
    EXPECT_EQ(close.error().display(), "broker error: Use close_symbol_position for AAPL instead");
    auto locate = handle->request_short_locate("AAPL", 100, "X");
    ASSERT_FALSE(locate);
    EXPECT_EQ(locate.error().display(), "HTTP error: Short locate not supported");
    auto orders = handle->get_orders();
    ASSERT_TRUE(orders);
    EXPECT_EQ(orders->size(), 1u);

    handle->disconnect();
    handle->disconnect();  // twice is harmless
    // The cancel uses the well-formed id "1", so its answer cannot be the invalid id error instead
    // of the disconnected one.
    for (auto error : {handle->get_positions().error().display(), handle->get_orders().error().display(),
                       handle->search_symbol("A").error().display(), handle->cancel_order("", "1").error().display(),
                       handle->get_instrument_info("A").error().display()}) {
        EXPECT_EQ(error, "broker error: IBKR client disconnected");
    }
    // The simulator notices the closed connection on its own time, so the test waits for it rather
    // than checking once.
    EXPECT_TRUE(sim->wait_until_no_sessions(kPatience));
}

// The same silence ends differently for the two lookups: after the 300 ms wait a symbol search
// succeeds with an empty list, while contract details return an error. Callers cannot tell a
// search that timed out from one without matches.
TEST(IbkrSlowTws, LookupsEndAtTheClientsWaitWhenTwsDoesNotAnswer) {
    simtws::TwsSim sim(sim_options());
    auto options = fast_options();
    options.timings.client.request_timeout = std::chrono::milliseconds(300);
    auto session = ibkr::connect(config_for(sim), options);
    ASSERT_TRUE(session) << session.error().display();
    simtws::Faults faults;
    faults.unanswered = {81, 9};  // matching symbols, contract details
    sim.set_faults(faults);
    auto search = session->handle->search_symbol("AAPL");
    ASSERT_TRUE(search);
    EXPECT_TRUE(search->empty());
    auto details = session->handle->get_instrument_info("AAPL");
    ASSERT_FALSE(details);
    EXPECT_EQ(details.error().display(), "broker error: Contract details failed: TWS did not answer in time");
    session->handle->disconnect();
}

TEST_F(IbkrTrading, OrdersFromManyThreadsReachTwsInTheOrderOfTheirIds) {
    // Hotkeys on several worker threads at once: TWS refuses (103) an id below one it has seen.
    constexpr int kThreads = 16;
    constexpr int kEach = 100;
    // Shared by all the threads, hence atomic. Failures are counted and checked after the joins,
    // because a fatal assertion inside the lambda would end only that lambda.
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                if (!place("BUY", "LIMIT", 1, 100.0, "DAY")) ++refused;  // below the market: stays working
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(refused.load(), 0);
    ASSERT_TRUE(sim->wait_for_count(3, kThreads * kEach, kPatience));
    // Kept in order of arrival and deliberately not sorted. Equality with 42 to 1641 then shows
    // that no id was skipped or repeated, and that none overtook another between being assigned
    // and being sent.
    std::vector<int64_t> wire;
    for (const auto& r : sim->received()) {
        if (r.msg_id == 3) wire.push_back(std::stoll(r.fields.at(0)));
    }
    std::vector<int64_t> expected(kThreads * kEach);
    for (size_t i = 0; i < expected.size(); ++i) expected[i] = 42 + static_cast<int64_t>(i);
    EXPECT_EQ(wire, expected);
}

TEST_F(IbkrTrading, ALatePositionUpdateStaysWithTheFetchThatAskedForIt) {
    simtws::Faults faults;
    faults.position_update_after_cancel = true;
    sim->set_faults(faults);
    // Both fetches use the same connection, so an update that trails the first one could be
    // counted in the second. Exactly two positions each time shows that it is not.
    for (int fetch = 0; fetch < 2; ++fetch) {
        SCOPED_TRACE(fetch);
        auto positions = handle->get_positions();
        ASSERT_TRUE(positions) << positions.error().display();
        ASSERT_EQ(positions->size(), 2u);
        EXPECT_EQ((*positions)[0].symbol, "AAPL");
        EXPECT_EQ((*positions)[0].quantity, 100);
        EXPECT_EQ((*positions)[1].symbol, "TSLA");
    }
}

// A warning that arrives ahead of the samples must neither end the search nor turn it into an
// error.
TEST_F(IbkrTrading, SymbolSearchSkipsWarnings) {
    simtws::Faults faults;
    faults.warning_before_symbol_samples = true;
    sim->set_faults(faults);
    auto found = handle->search_symbol("MSFT");
    ASSERT_TRUE(found) << found.error().display();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].symbol, "MSFT");
}

TEST_F(IbkrTrading, AnInstrumentWithoutANameHasNoDescription) {
    auto info = handle->get_instrument_info("ZVZZT");
    ASSERT_TRUE(info) << info.error().display();
    EXPECT_EQ(info->symbol, "ZVZZT");
    // Details that TWS does not supply come back as unset optionals, so callers can test for their
    // presence.
    EXPECT_FALSE(info->description);
    EXPECT_FALSE(info->tradingHours);
}

TEST(IbkrUnconfirmedCancel, IsAnErrorNamingTheOrder) {
    struct Case {
        const char* name;
        bool tws_silent;  // else the connection ends right after the cancel
        std::string error;
    };
    const Case cases[] = {
        {"no answer", true, "broker error: Cancel of order 42 was sent but not confirmed: TWS did not answer in time"},
        {"connection ended", false,
         "broker error: Cancel of order 42 was sent but not confirmed: the connection to TWS ended"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new simulator, so the order id is 42 again and no fault or dropped
        // connection carries over from the case before.
        auto opts = sim_options();
        opts.world.next_order_id = 42;
        simtws::TwsSim sim(opts);
        auto options = fast_options();
        options.timings.cancel_confirmation = std::chrono::milliseconds(300);
        auto session = ibkr::connect(config_for(sim), options);
        ASSERT_TRUE(session) << session.error().display();
        auto placed = session->handle->place_order("AAPL", Side::Buy, OrderType::Limit, 1, 100.0, std::nullopt,
                                                   TimeInForce::Day, std::nullopt, std::nullopt);
        ASSERT_TRUE(placed);
        // The order must have arrived before received() is counted below; otherwise the drop could
        // come one request early, before the cancel.
        ASSERT_TRUE(sim.wait_for_msg(3, kPatience));
        simtws::Faults faults;
        if (c.tws_silent) {
            faults.unanswered = {4};
        } else {
            // Every request so far came after START_API except that one.
            faults.drop_after_requests = static_cast<int>(sim.received().size()) - 1;
        }
        sim.set_faults(faults);
        auto cancelled = session->handle->cancel_order("", "42");
        ASSERT_FALSE(cancelled);
        // Both messages say the cancel was sent, since the order may or may not still be working;
        // only the reason at the end differs.
        EXPECT_EQ(cancelled.error().display(), c.error);
        session->handle->disconnect();
    }
}

TEST(IbkrFailedSend, ClosesTheConnection) {
    simtws::TwsSim sim(sim_options());
    auto options = fast_options();
    options.timings.client.send_timeout = std::chrono::milliseconds(300);
    auto session = ibkr::connect(config_for(sim), options);
    ASSERT_TRUE(session) << session.error().display();
    simtws::Faults faults;
    // Set after connecting, since the handshake needs a simulator that reads. From here on the
    // sent bytes pile up in the socket buffers until the 300 ms send timeout runs out.
    faults.stop_reading = true;
    sim.set_faults(faults);
    // More than the socket buffers hold: the write times out with part of the frame out.
    const std::string huge_symbol(15'000'000, 'A');
    auto placed = session->handle->place_order(huge_symbol, Side::Buy, OrderType::Market, 1, std::nullopt, std::nullopt,
                                               TimeInForce::Day, std::nullopt, std::nullopt);
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error().display(), "broker error: Failed to place order: timed out sending to TWS");
    // TWS would read the next frame from the middle of this one: the connection is given up.
    auto after = session->handle->place_order("AAPL", Side::Buy, OrderType::Market, 1, std::nullopt, std::nullopt,
                                              TimeInForce::Day, std::nullopt, std::nullopt);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().display(), "broker error: IBKR client disconnected");
    // Clearing the faults lets the simulator read again, so that it can see the connection end and
    // drop its session.
    sim.set_faults({});
    EXPECT_TRUE(sim.wait_until_no_sessions(kPatience));
    session->handle->disconnect();
}
