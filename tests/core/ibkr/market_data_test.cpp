// Quotes, depth and trades from the simulated TWS: what is asked for, what comes back as events,
// and delayed data when live data is refused.
#include <gtest/gtest.h>

#include <cmath>

#include "core/ibkr/connect.hpp"
#include "core/ibkr/handle.hpp"
#include "core/ibkr/tws/messages.hpp"
#include "sim_fixture.hpp"

using namespace tallyvox;
using namespace ibkr_test;
namespace simtws = tallyvox::sim::tws;
namespace out = tallyvox::ibkr::tws::out;

namespace {

// Runs the real connector against a simulated TWS and checks market data from both ends: the
// requests the simulator received, and the events that come out of the stream. A test calls
// start() first, subscribes through the session handle and then reads events, which are used up in
// the order they come. The simulated market stands still until a test pushes it, so the prices are
// known in advance. Requests travel separately from the calls that cause them, so tests wait for a
// message to arrive before counting or comparing.
class IbkrMarketData : public ::testing::Test {
protected:
    void start(simtws::SimOptions options = quiet_market()) {
        sim = std::make_unique<simtws::TwsSim>(std::move(options));
        // The settings are built from the simulator's address, so the simulator must exist before
        // the connection is made.
        auto connected = ibkr::connect(config_for(*sim), fast_options());
        ASSERT_TRUE(connected) << connected.error().display();
        session = std::move(*connected);
        auto started = session.streamer->start();
        ASSERT_TRUE(started);
        stream = std::move(*started);
    }
    static simtws::SimOptions quiet_market() {
        auto o = sim_options();
        // The tests that use this world start without positions. Open positions ask for quotes of
        // their own, which would add to the requests the tests compare.
        o.world = simtws::empty_paper_world();
        o.market_interval = std::chrono::milliseconds(0);  // the market moves only when a test pushes it
        return o;
    }
    void TearDown() override {
        // Disconnecting comes before the join because it is what ends the stream thread; otherwise
        // the join could wait without end. The two checks also let this run again after the
        // session and stream have been reset.
        if (session.handle) session.handle->disconnect();
        if (stream.thread.joinable()) stream.thread.join();
    }
    // The next quote change of `symbol` that sets the member `what`.
    std::optional<PriceQuote> quote(const std::string& symbol, std::optional<double> PriceQuote::*what) {
        // Updates that do not match are taken off the stream and lost, so a test must ask for
        // values in the order it expects them.
        auto update = next_event<events::PriceUpdate>(
            stream, [&](const events::PriceUpdate& u) { return u.quote.symbol == symbol && u.quote.*what; });
        if (!update) return std::nullopt;
        return update->quote;
    }
    // The market-data requests of one kind the simulator received, as their symbols or ids.
    std::vector<std::string> received(int msg_id, size_t field) const {
        std::vector<std::string> out;
        for (const auto& r : sim->received()) {
            // Records too short to have the field are left out instead of being read past their
            // end. The order of arrival is kept, and the tests compare against it.
            if (r.msg_id == msg_id && r.fields.size() > field) out.push_back(r.fields[field]);
        }
        return out;
    }

    // Members are destroyed in reverse order, so the simulator outlives the session and the stream
    // that use it.
    std::unique_ptr<simtws::TwsSim> sim;
    BrokerSession session;
    EventStream stream;
};

}  // namespace

TEST_F(IbkrMarketData, TheOrderBarsSymbolGetsLiveQuotesAndTheOldOneIsCancelled) {
    start();
    ASSERT_TRUE(session.handle->subscribe_quotes({"AAPL"}));
    auto bid = quote("AAPL", &PriceQuote::bid);
    ASSERT_TRUE(bid);
    EXPECT_DOUBLE_EQ(*bid->bid, 149.99);
    EXPECT_EQ(bid->bid_size, 300);
    EXPECT_EQ(bid->delayed, false);
    auto ask = quote("AAPL", &PriceQuote::ask);
    ASSERT_TRUE(ask);
    EXPECT_DOUBLE_EQ(*ask->ask, 150.01);
    // Takes the opening last price off the stream, so that the one read after the push is the
    // moved price.
    ASSERT_TRUE(quote("AAPL", &PriceQuote::last));

    sim->push_market(1);  // the walk's first step is one tick up
    auto moved = quote("AAPL", &PriceQuote::last);
    ASSERT_TRUE(moved);
    EXPECT_DOUBLE_EQ(*moved->last, 150.01);

    // The list replaces the previous one, which is why AAPL gets cancelled. The lower-case symbol
    // is asked for and reported as MSFT.
    ASSERT_TRUE(session.handle->subscribe_quotes({"msft"}));
    ASSERT_TRUE(quote("MSFT", &PriceQuote::bid));
    // A quote for MSFT does not prove that the cancel for AAPL has reached the simulator, so it is
    // waited for separately.
    ASSERT_TRUE(sim->wait_for_msg(out::CANCEL_MKT_DATA, kPatience));
    const auto requested = received(out::REQ_MKT_DATA, 3);
    EXPECT_EQ(requested, (std::vector<std::string>{"AAPL", "MSFT"}));
    // The cancel must carry the id of the first request, the one made for AAPL.
    EXPECT_EQ(received(out::CANCEL_MKT_DATA, 1), std::vector<std::string>{received(out::REQ_MKT_DATA, 1).front()});
    // The same symbol again asks for nothing more.
    ASSERT_TRUE(session.handle->subscribe_quotes({"MSFT"}));
    EXPECT_EQ(received(out::REQ_MKT_DATA, 3).size(), 2u);
}

TEST_F(IbkrMarketData, OpenPositionsKeepTheirQuotesWhateverTheOrderBarShows) {
    auto options = quiet_market();
    options.world = simtws::paper_world();
    start(options);
    // The positions' own quotes are requested without any call from the test; the order bar's
    // symbols come after them.
    ASSERT_TRUE(sim->wait_for_msg(out::REQ_MKT_DATA, kPatience));
    ASSERT_TRUE(session.handle->subscribe_quotes({"NVDA"}));
    ASSERT_TRUE(quote("NVDA", &PriceQuote::bid));
    ASSERT_TRUE(session.handle->subscribe_quotes({"SPY"}));
    ASSERT_TRUE(quote("SPY", &PriceQuote::bid));
    std::set<std::string> position_symbols;
    for (const auto& p : sim->world().positions) {
        // Only open positions of the connected account count; the quantity is text here, so a
        // closed one reads "0".
        if (p.account == "DU1234567" && p.position != "0") position_symbols.insert(p.symbol);
    }
    // With no symbols the loop below would pass without checking anything.
    ASSERT_FALSE(position_symbols.empty());
    const auto requested = received(out::REQ_MKT_DATA, 3);
    for (const auto& symbol : position_symbols) {
        EXPECT_NE(std::find(requested.begin(), requested.end(), symbol), requested.end()) << symbol;
    }
    // Only NVDA, which no position holds, was cancelled.
    EXPECT_EQ(received(out::CANCEL_MKT_DATA, 1).size(), 1u);
}

TEST_F(IbkrMarketData, WithoutLiveDataPermissionQuotesComeDelayedAndSayDelayed) {
    auto options = quiet_market();
    options.faults.no_live_data = true;
    start(options);
    ASSERT_TRUE(session.handle->subscribe_quotes({"AAPL"}));
    auto bid = quote("AAPL", &PriceQuote::bid);
    ASSERT_TRUE(bid);
    EXPECT_EQ(bid->delayed, true);
    EXPECT_DOUBLE_EQ(*bid->bid, 149.99);
    // 3 is TWS's number for delayed data.
    EXPECT_EQ(received(out::REQ_MARKET_DATA_TYPE, 1), std::vector<std::string>{"3"});
    // AAPL appears twice: the live request that was refused, then the same symbol again once
    // delayed data was switched on.
    EXPECT_EQ(received(out::REQ_MKT_DATA, 3), (std::vector<std::string>{"AAPL", "AAPL"}));
    // Delayed for every symbol after that, without asking again.
    ASSERT_TRUE(session.handle->subscribe_quotes({"MSFT"}));
    auto msft = quote("MSFT", &PriceQuote::ask);
    ASSERT_TRUE(msft);
    EXPECT_EQ(msft->delayed, true);
    EXPECT_EQ(received(out::REQ_MARKET_DATA_TYPE, 1).size(), 1u);
}

TEST_F(IbkrMarketData, DepthAndTradesForTheOrderBarsSymbol) {
    start();
    // The first list holds the symbols to add and the second those to remove, unlike
    // subscribe_quotes, which takes the complete new list.
    ASSERT_TRUE(session.handle->subscribe_depth({"AAPL"}, {}));
    ASSERT_TRUE(session.handle->subscribe_timeandsale({"AAPL"}, {}));
    // Rows arrive one at a time, so earlier updates may show a partly filled book. Waiting for
    // five levels on both sides makes the checks on the best prices meaningful.
    auto full = next_event<events::DepthUpdate>(stream, [](const events::DepthUpdate& d) {
        return d.symbol == "AAPL" && d.bids.size() == 5 && d.asks.size() == 5;
    });
    ASSERT_TRUE(full);
    EXPECT_DOUBLE_EQ(full->bids.front().price, 149.99);
    EXPECT_DOUBLE_EQ(full->asks.front().price, 150.01);
    ASSERT_EQ(full->bids.front().venues.size(), 1u);
    EXPECT_EQ(full->bids.front().venues.front().first, "NSDQ");
    // One copy is kept for the search, so that the begin and end below belong to the same list.
    const auto depth_request = sim->received();
    auto smart = std::find_if(depth_request.begin(), depth_request.end(),
                              [](const auto& r) { return r.msg_id == out::REQ_MKT_DEPTH; });
    ASSERT_NE(smart, depth_request.end());
    EXPECT_EQ(smart->fields.at(15), "1");  // SMART depth: every venue's rows

    // Requests go out paced: the prints follow once TWS has the tick-by-tick request.
    ASSERT_TRUE(sim->wait_for_msg(out::REQ_TICK_BY_TICK_DATA, kPatience));
    sim->push_market(1);
    auto trade = next_event<events::Trade>(stream, [](const events::Trade& t) { return t.symbol == "AAPL"; });
    ASSERT_TRUE(trade);
    EXPECT_DOUBLE_EQ(trade->price, 150.01);
    EXPECT_EQ(trade->size, 100);

    ASSERT_TRUE(session.handle->subscribe_depth({}, {"AAPL"}));
    ASSERT_TRUE(session.handle->subscribe_timeandsale({}, {"AAPL"}));
    // The depth cancel was asked for before this one, so once the trades' cancel has arrived the
    // depth cancel can be read without a wait of its own.
    ASSERT_TRUE(sim->wait_for_msg(out::CANCEL_TICK_BY_TICK_DATA, kPatience));
    // The cancel carries the SMART flag too, matching the "1" in the depth request.
    EXPECT_EQ(received(out::CANCEL_MKT_DEPTH, 2), std::vector<std::string>{"1"});
}

TEST_F(IbkrMarketData, AfterTwsLostItsDataEveryMarketDataRequestIsMadeAgain) {
    start();
    ASSERT_TRUE(session.handle->subscribe_quotes({"AAPL"}));
    ASSERT_TRUE(session.handle->subscribe_depth({"AAPL"}, {}));
    ASSERT_TRUE(session.handle->subscribe_timeandsale({"AAPL"}, {}));
    ASSERT_TRUE(quote("AAPL", &PriceQuote::bid));
    sim->send_link_notice(1100, "Connectivity between IB and Trader Workstation has been lost.");
    sim->send_link_notice(1101, "Connectivity between IB and Trader Workstation has been restored - data lost.");
    // The count includes the first request, so 2 means one original and one repeat. The same holds
    // for the two waits below.
    ASSERT_TRUE(sim->wait_for_count(out::REQ_MKT_DATA, 2, kPatience));
    ASSERT_TRUE(sim->wait_for_count(out::REQ_MKT_DEPTH, 2, kPatience));
    ASSERT_TRUE(sim->wait_for_count(out::REQ_TICK_BY_TICK_DATA, 2, kPatience));
    // Under new ids, and the new answers reach the screen.
    const auto ids = received(out::REQ_MKT_DATA, 1);
    EXPECT_NE(ids.at(0), ids.at(1));
    // The push comes only after the repeated requests have arrived, so the moved price can be
    // delivered under the new ids.
    sim->push_market(1);
    EXPECT_TRUE(next_event<events::PriceUpdate>(stream, [](const events::PriceUpdate& u) {
        // The opening price of 150.00 would also be a last price for AAPL, so the filter insists
        // on the moved one, with a small tolerance for floating point.
        return u.quote.symbol == "AAPL" && u.quote.last && std::abs(*u.quote.last - 150.01) < 1e-9;
    }));
}

TEST_F(IbkrMarketData, ARefusedSymbolDoesNotStopTheOthers) {
    start();
    // The unknown symbol comes first, so a quote for AAPL shows that its refusal did not hold up
    // the rest of the list.
    ASSERT_TRUE(session.handle->subscribe_quotes({"NOSUCH", "AAPL"}));
    ASSERT_TRUE(quote("AAPL", &PriceQuote::bid));
    // Once disconnected, asking for quotes fails instead of answering yes.
    session.handle->disconnect();
    EXPECT_FALSE(session.handle->subscribe_quotes({"AAPL"}));
}

TEST_F(IbkrMarketData, EverySymbolRefusedLiveDataIsAskedForAgainAsDelayed) {
    auto options = quiet_market();
    options.faults.no_live_data = true;
    start(options);
    // All three go out before the first refusal comes back.
    ASSERT_TRUE(session.handle->subscribe_quotes({"AAPL", "MSFT", "TSLA"}));
    for (const char* symbol : {"AAPL", "MSFT", "TSLA"}) {
        auto bid = quote(symbol, &PriceQuote::bid);
        ASSERT_TRUE(bid) << symbol;
        EXPECT_EQ(bid->delayed, true) << symbol;
    }
    // Three refusals still lead to a single switch to delayed data.
    EXPECT_EQ(received(out::REQ_MARKET_DATA_TYPE, 1), std::vector<std::string>{"3"});
}

TEST_F(IbkrMarketData, NoticesThatPartOfTheDataIsNotSubscribedKeepTheRequest) {
    for (int code : {10090, 10091}) {
        SCOPED_TRACE(code);
        auto options = quiet_market();
        // The simulator adds this notice to AAPL's request but keeps sending its quotes, so
        // stopping them would be the connector's doing.
        options.faults.quote_warnings["AAPL"] =
            simtws::Notice{code, "Part of requested market data is not subscribed."};
        start(options);
        ASSERT_TRUE(session.handle->subscribe_quotes({"AAPL"}));
        // Uses up the opening last price, so that the next one can only come from the push.
        ASSERT_TRUE(quote("AAPL", &PriceQuote::last));
        sim->push_market(1);
        auto moved = quote("AAPL", &PriceQuote::last);
        ASSERT_TRUE(moved) << "the quotes stopped";
        EXPECT_DOUBLE_EQ(*moved->last, 150.01);
        // Still ours: leaving the symbol cancels the line at TWS.
        ASSERT_TRUE(session.handle->subscribe_quotes({}));
        EXPECT_TRUE(sim->wait_for_msg(out::CANCEL_MKT_DATA, kPatience));
        // The second code needs a new simulator and session. The old stream thread is ended and
        // joined first, because a thread object must not be replaced while it is still joinable.
        TearDown();
        session = {};
        stream = {};
    }
}

TEST_F(IbkrMarketData, ANoQuoteTickClearsTheSide) {
    start();
    ASSERT_TRUE(session.handle->subscribe_quotes({"AAPL"}));
    // The ask has to be shown before it is cleared, so that the clearing is a change.
    ASSERT_TRUE(quote("AAPL", &PriceQuote::ask));
    sim->clear_quotes("AAPL");
    auto cleared = next_event<events::PriceUpdate>(stream, [](const events::PriceUpdate& u) {
        return u.quote.symbol == "AAPL" && u.quote.clears_ask;
    });
    ASSERT_TRUE(cleared);
    // The event is also applied to the application state. There an empty ask alone would leave
    // 150.01 standing; the clears_ask flag is what removes it, and the last price of 150.0 stays.
    AppState state;
    state.apply(events::PriceUpdate{PriceQuote{"AAPL", 149.99, 150.01, 150.0}});
    state.apply(std::move(*cleared));
    EXPECT_FALSE(state.prices.at("AAPL").ask);
    EXPECT_EQ(state.prices.at("AAPL").last, 150.0);
}

TEST_F(IbkrMarketData, AfterTwsLostItsDataTheDepthBookIsShownEmptyUntilRowsComeAgain) {
    start();
    ASSERT_TRUE(session.handle->subscribe_depth({"AAPL"}, {}));
    // Both sides must have rows first, so that the empty book below is the result of the notice
    // and not of a book still filling up.
    ASSERT_TRUE(next_event<events::DepthUpdate>(stream, [](const events::DepthUpdate& d) {
        return d.symbol == "AAPL" && !d.bids.empty() && !d.asks.empty();
    }));
    sim->send_link_notice(1101, "Connectivity between IB and Trader Workstation has been restored - data lost.");
    EXPECT_TRUE(next_event<events::DepthUpdate>(stream, [](const events::DepthUpdate& d) {
        return d.symbol == "AAPL" && d.bids.empty() && d.asks.empty();
    }));
}

TEST_F(IbkrMarketData, AHaltedDepthBookIsAskedForAgain) {
    start();
    ASSERT_TRUE(session.handle->subscribe_depth({"AAPL"}, {}));
    // The book's first rows: the simulator has the request.
    ASSERT_TRUE(next_event<events::DepthUpdate>(stream, [](const events::DepthUpdate& d) {
        return d.symbol == "AAPL" && !d.bids.empty();
    }));
    sim->halt_depth("AAPL");
    // The second request must be in place before the market moves, so the rows that follow can
    // come from the new book.
    ASSERT_TRUE(sim->wait_for_count(out::REQ_MKT_DEPTH, 2, kPatience));
    sim->push_market(1);
    EXPECT_TRUE(next_event<events::DepthUpdate>(stream, [](const events::DepthUpdate& d) {
        return d.symbol == "AAPL" && !d.bids.empty();
    }));
}
