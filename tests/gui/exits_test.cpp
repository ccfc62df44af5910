// Getting out: Close nets what already works to close, a second press sends nothing more, a
// reversal goes out as a close and an open, flatten and cancel act on the whole account, and an
// order whose request got no answer is unconfirmed, counted, and never sent again.
#include "gui/commands/commands.hpp"
#include "gui/order_watch.hpp"
#include "tests/gui/gui_fixture.hpp"

namespace tallyvox::gui::testing {
namespace {

// Runs the page's exit commands against a test broker that records calls and gives scripted
// answers, then compares the orders sent with the text the page gets back. Commands work from the
// positions, quotes and orders in the shared state, and also count orders in flight that the
// broker has not listed yet. No server echoes anything here, so tests edit the state by hand to
// play the broker's part. Limits, clock and scripted answers must be in place before the command
// they are meant to affect. The helper below takes a positive quantity and stores sells as
// negative.
Order working(std::string id, std::string symbol, Side side, double quantity) {
    Order o;
    o.orderId = id;
    o.orderChainId = id;
    o.instrument = std::move(symbol);
    o.side = side;
    o.quantity = side == Side::Sell ? -quantity : quantity;
    o.status = OrderStatus::Working;
    o.filledQuantity = 0;
    return o;
}

// Every test starts long 100 AAPL, short 50 MSFT and long 30 TSLA. TSLA has no quote on purpose,
// so closing it shows the market order fallback; the expected quantities and prices below all
// derive from this book.
class ExitTest : public CommandFixture {
protected:
    void SetUp() override {
        AppState state;
        state.accounts = {account("ACC1", true)};
        state.current_account = state.accounts[0];
        state.instruments = {instrument("111", "AAPL"), instrument("222", "MSFT"), instrument("333", "TSLA")};
        state.positions = {position("AAPL", 100, "P-AAPL"), position("MSFT", -50), position("TSLA", 30)};
        state.prices["AAPL"] = PriceQuote{"AAPL", 150.00, 150.05, 150.02, std::nullopt, std::nullopt};
        state.prices["MSFT"] = PriceQuote{"MSFT", 400.00, 400.10, 400.05, std::nullopt, std::nullopt};
        connect_broker(state);
        ctx->services.cancel_settle_wait = std::chrono::milliseconds(2000);
    }
    // Replaces the whole order list. The state is dereferenced unchecked, so connect_broker must
    // have filled it first.
    void set_orders(std::vector<Order> orders) {
        ctx->state->app_state.with([&](std::optional<AppState>& s) { s->orders = std::move(orders); });
    }
    // Starts from a default Config, so any other setting made earlier in the test is lost.
    void set_limits(const RiskLimits& limits) {
        Config c;
        c.risk = limits;
        ctx->state->config.set(c);
    }
    // Payloads come back as raw JSON text in the order they were emitted, so comparisons depend on
    // key order too.
    std::vector<std::string> notices(const char* event) {
        std::vector<std::string> out;
        for (const auto& e : host.events()) {
            if (e.event == event) out.push_back(e.payload);
        }
        return out;
    }
};

TEST_F(ExitTest, CloseIsMarketableAndASecondPressSendsNothingMore) {
    // With no offset given, the sell goes 0.02 under the 150.00 bid, at 149.98. The lower-case
    // symbol still finds the AAPL position.
    Answer first = call("close_symbol_position", {{"symbol", "aapl"}, {"fraction", 1.0}});
    EXPECT_EQ(first.text, Json("Sent SELL 100 AAPL LMT 149.98").dump());
    // A different offset does not make this a new close: 100 held less 100 already in flight
    // leaves nothing to send.
    Answer again = call("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}, {"offset", 0.05}});
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.text, "AAPL: 100 already working to close");
    // A short buys over the ask, by the binding's offset.
    EXPECT_TRUE(call("close_symbol_position", {{"symbol", "MSFT"}, {"fraction", 0.5}, {"offset", 0.05}}).ok);
    // No quote: a market order.
    EXPECT_TRUE(call("close_symbol_position", {{"symbol", "TSLA"}, {"fraction", 1.0}}).ok);

    auto placed = broker->placed_orders();
    ASSERT_EQ(placed.size(), 3u);
    EXPECT_EQ(placed[0].side, "SELL");
    EXPECT_EQ(placed[0].quantity, 100);
    EXPECT_EQ(placed[0].limit_price, 149.98);
    EXPECT_EQ(placed[0].position_effect, "CLOSING");
    EXPECT_EQ(placed[1].side, "BUY");
    // Half of the 50 short is 25, and the limit is the 400.10 ask plus the 0.05 offset, 400.15.
    EXPECT_EQ(placed[1].quantity, 25);
    EXPECT_EQ(placed[1].limit_price, 400.15);
    EXPECT_EQ(placed[2].order_type, "MARKET");
    EXPECT_EQ(placed[2].quantity, 30);
}

TEST_F(ExitTest, CloseNetsTheOrdersAlreadyWorkingToCloseAndIsNotHeldByTheOrderSizeLimit) {
    // Of the 100 held, 50 are already being sold, so the full close below sends the other 50. That
    // is still five times the order size limit, which shows that closes pass it.
    set_orders({working("9", "AAPL", Side::Sell, 50)});
    RiskLimits limits;
    limits.max_order_quantity = 10;
    set_limits(limits);
    EXPECT_EQ(call("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}}).text,
              Json("Sent SELL 50 AAPL LMT 149.98").dump());
    // A plain order of that size still is.
    Answer sell = call("place_order", {{"symbol", "MSFT"}, {"side", "BUY"}, {"orderType", "MARKET"}, {"quantity", 50},
                                       {"tif", "DAY"}});
    // This buy would exactly flatten the 50 MSFT short, yet it is blocked: the exemption belongs
    // to the close command, not to an order's effect on the position.
    EXPECT_EQ(sell.text, "Blocked: order quantity 50 is over max_order_quantity 10");
}

TEST_F(ExitTest, QuickPressesSeeEachOthersOrdersBeforeTheBrokerEchoesThem) {
    RiskLimits limits;
    // The limit is inclusive. The first buy takes 100 to 150 and passes; the next would make 100
    // held + 50 in flight + 50 = 200.
    limits.max_position_quantity = 150;
    set_limits(limits);
    Json buy = {{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "LIMIT"}, {"quantity", 50}, {"price", 150.0},
                {"tif", "DAY"}};
    EXPECT_TRUE(call("place_order", buy).ok);
    // The figure stays at 200 on each press, because a blocked order is not added to those in
    // flight.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(call("place_order", buy).text, "Blocked: position after the order 200 is over max_position_quantity 150");
    }
    EXPECT_EQ(broker->placed_orders().size(), 1u);
}

TEST_F(ExitTest, AReversalIsACloseThenAnOpen) {
    // Selling 300 against a long of 100 splits into 100 that close and 200 that open a short, both
    // at the given limit. The close is sent first and carries the CLOSING effect; the opening leg
    // carries none.
    Answer a = call("place_order", {{"symbol", "AAPL"}, {"side", "SELL"}, {"orderType", "LIMIT"}, {"quantity", 300},
                                    {"price", 149.0}, {"tif", "DAY"}});
    EXPECT_EQ(a.text, Json("Sent SELL 100 AAPL LMT 149.00 to close, then SELL 200 AAPL LMT 149.00 to open").dump());
    auto placed = broker->placed_orders();
    ASSERT_EQ(placed.size(), 2u);
    EXPECT_EQ(placed[0].quantity, 100);
    EXPECT_EQ(placed[0].position_effect, "CLOSING");
    EXPECT_EQ(placed[1].quantity, 200);
    EXPECT_EQ(placed[1].position_effect, std::nullopt);

    // A refused close stops the open behind it.
    broker->place_answer = Error::broker("no");
    // Buying 80 against the 50 short would split into 50 to close and 30 to open.
    a = call("place_order", {{"symbol", "MSFT"}, {"side", "BUY"}, {"orderType", "MARKET"}, {"quantity", 80},
                             {"tif", "DAY"}});
    EXPECT_EQ(a.text, "broker error: no");
    // The third entry is the refused close, since the broker records an order even when it answers
    // with an error. A fourth would mean that the opening leg had gone out after the refusal.
    EXPECT_EQ(broker->placed_orders().size(), 3u);
    EXPECT_EQ(ctx->state->in_flight.get().orders().size(), 2u) << "only the reversal's two legs";
}

TEST_F(ExitTest, AStaleQuotePricesNothingButMarketOrdersAndClosesStillGo) {
    // A fixed clock makes quote ages exact: the quotes below are 7,250 ms old, which the message
    // shows as 7.2 s.
    const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'800'000'000'000));
    ctx->services.now = [now] { return now; };
    ctx->state->app_state.with([&](std::optional<AppState>& s) {
        for (auto& [symbol, quote] : s->prices) quote.received_ms = 1'800'000'000'000 - 7'250;
    });
    RiskLimits limits;
    // The limit price of 150.0 is well within 5% of the quote, so it is the quote's age that
    // blocks the order, not the deviation.
    limits.max_price_deviation_pct = 5;
    set_limits(limits);
    Answer limit = call("place_order", {{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "LIMIT"}, {"quantity", 1},
                                        {"price", 150.0}, {"tif", "DAY"}});
    EXPECT_EQ(limit.text, "Blocked: AAPL quote is 7.2 s old; not priced");
    EXPECT_TRUE(call("place_order", {{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "MARKET"}, {"quantity", 1},
                                     {"tif", "DAY"}})
                    .ok);
    // MSFT does have a quote, but a stale one is treated like none: the close goes out at market
    // instead of being priced off the old ask.
    EXPECT_EQ(call("close_symbol_position", {{"symbol", "MSFT"}, {"fraction", 1.0}}).text,
              Json("Sent BUY 50 MSFT MKT").dump());
}

TEST_F(ExitTest, AnOrderIntoALinkKnownToBeQuietWaitsForAPingFirst) {
    const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'800'000'000'000));
    ctx->services.now = [now] { return now; };
    // Silence is measured from last_data_ms against this bound: 9 s sends the order straight away,
    // while 12 s asks for a ping first, which gets 1,000 ms to answer.
    ctx->services.quiet_link_after = std::chrono::milliseconds(10'000);
    ctx->services.link_ping_limit = std::chrono::milliseconds(1'000);
    Json buy = {{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "MARKET"}, {"quantity", 1}, {"tif", "DAY"}};

    ctx->state->last_data_ms = 1'800'000'000'000 - 9'000;  // data 9 s ago: no ping
    EXPECT_TRUE(call("place_order", buy).ok);
    ctx->state->last_data_ms = 1'800'000'000'000 - 12'000;
    EXPECT_TRUE(call("place_order", buy).ok);
    // The ping answered just before did not move last_data_ms, so the link still counts as 12 s
    // quiet and the next order has to ping again.
    broker->ping_answer = Error::http("Operation timed out after 1000 milliseconds");
    Answer refused = call("place_order", buy);
    EXPECT_EQ(refused.text, "Not sent: nothing from the broker for 12 s and no answer to a ping (HTTP error: "
                            "Operation timed out after 1000 milliseconds)");
    // Closes go through the same link check and are refused with the same words; being an exit
    // gives no way past it.
    EXPECT_EQ(call("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}}).text, refused.text);
    EXPECT_EQ(broker->placed_orders().size(), 2u);
    // One ping each for the second buy, the refused buy and the refused close; the first buy
    // needed none.
    EXPECT_EQ(broker->calls(), (std::vector<std::string>{"ping 1000", "ping 1000", "ping 1000"}));
}

TEST_F(ExitTest, AnUnansweredOrderIsUnconfirmedCountedAndNotSentAgain) {
    // The kind of error decides the outcome. An unanswered request leaves the order possibly live,
    // so it stays counted, whereas a broker error is a plain refusal. One answer is scripted, so
    // the close at the end succeeds.
    broker->place_answers = {Error::http_unanswered("Operation timed out after 3001 milliseconds")};
    // The 77 is less than the 100 held, so the order is all closing and does not split. It leaves
    // 100 - 77 = 23 for the later close.
    Json buy = {{"symbol", "AAPL"}, {"side", "SELL"}, {"orderType", "MARKET"}, {"quantity", 77}, {"tif", "DAY"}};
    Answer a = call("place_order", buy);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text,
              "Unconfirmed: AAPL SELL 77 got no answer (HTTP error: Operation timed out after 3001 milliseconds); "
              "it may be live and is not sent again");
    EXPECT_EQ(broker->placed_orders().size(), 1u);
    auto shown = notices("unconfirmed-orders");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].find("\"symbol\":\"AAPL\",\"side\":\"SELL\",\"quantity\":77"), std::string::npos) << shown[0];
    // It counts: a close now takes only what it leaves.
    EXPECT_EQ(call("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}}).text,
              Json("Sent SELL 23 AAPL LMT 149.98").dump());
}

TEST_F(ExitTest, FlattenAllCancelsEveryOrderThenClosesWhatIsLeft) {
    // Three positions (a long, a short, a long with a working close) and five working orders.
    set_orders({working("1", "TSLA", Side::Sell, 30), working("2", "AAPL", Side::Buy, 10),
                working("3", "MSFT", Side::Sell, 20), working("4", "AAPL", Side::Sell, 40),
                working("5", "NVDA", Side::Buy, 5)});
    // Plays the broker's echo by marking the order cancelled in the state. While they still
    // worked, the AAPL sell of 40 and the TSLA sell of 30 would be netted from the closes, leaving
    // 60 and 0 instead of the full 100 and 30.
    broker->on_cancel = [this](const std::string& id) {
        ctx->state->app_state.with([&](std::optional<AppState>& s) {
            for (auto& o : s->orders) {
                if (o.orderId == id) o.status = OrderStatus::Cancelled;
            }
        });
    };
    // The NVDA order counts although there is no NVDA position: flatten covers the account's
    // orders, not just those in symbols held.
    EXPECT_EQ(call_json("flatten_preview"), (Json{{"positions", 3}, {"orders", 5}}));
    Answer a = call("flatten", {{"offset", 0.02}});
    EXPECT_TRUE(a.ok) << a.text;
    EXPECT_EQ(broker->calls(), (std::vector<std::string>{"cancel_order ACC1 1", "cancel_order ACC1 2",
                                                         "cancel_order ACC1 3", "cancel_order ACC1 4",
                                                         "cancel_order ACC1 5"}));
    auto placed = broker->placed_orders();
    ASSERT_EQ(placed.size(), 3u);
    // Full position sizes, in the order of the position list. The MSFT short is bought back, so
    // its side is the opposite of the other two.
    const std::tuple<std::string, std::string, double> expected[] = {
        {"AAPL", "SELL", 100}, {"MSFT", "BUY", 50}, {"TSLA", "SELL", 30}};
    for (size_t i = 0; i < placed.size(); ++i) {
        EXPECT_EQ(placed[i].symbol, std::get<0>(expected[i]));
        EXPECT_EQ(placed[i].side, std::get<1>(expected[i]));
        EXPECT_EQ(placed[i].quantity, std::get<2>(expected[i]));
        EXPECT_EQ(placed[i].position_effect, "CLOSING") << "nothing opens";
    }
}

TEST_F(ExitTest, FlattenGoesOnPastAFailedCancelAndNamesIt) {
    set_orders({working("1", "AAPL", Side::Buy, 10), working("2", "MSFT", Side::Buy, 5)});
    // Order 1 is a buy, so leaving it alive does not reduce the closing sell: AAPL still goes out
    // at the full 100.
    broker->cancel_refusals["1"] = "Order 1 is already filled";
    broker->on_cancel = [this](const std::string& id) {
        ctx->state->app_state.with([&](std::optional<AppState>& s) {
            for (auto& o : s->orders) {
                if (o.orderId == id) o.status = OrderStatus::Cancelled;
            }
        });
    };
    Answer a = call("flatten", Json::object());
    // The answer is a failure even though all three closes were sent, so that the order left
    // uncancelled is not missed.
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text.rfind("Cancelled 1 of 2 orders; not cancelled: AAPL 1: broker error: Order 1 is already filled; "
                           "Sent SELL 100 AAPL",
                           0),
              0u)
        << a.text;
    EXPECT_EQ(broker->placed_orders().size(), 3u);

    broker->cancel_refusals.clear();
    // Order 2 was marked cancelled during the flatten, so nothing works in MSFT any more. Clearing
    // the refusals first keeps them out of this answer.
    EXPECT_EQ(call("cancel_orders", {{"symbol", "msft"}}).text, Json("No working orders in MSFT").dump());
}

TEST_F(ExitTest, TheWatchTellsFillsSettlementsAndACloseThatLeftThePositionFlat) {
    OrderWatch watch(*ctx);
    // The watch is seeded with the starting book before any order goes out, which gives it the
    // TSLA position whose disappearance it later reports.
    ctx->state->app_state.with([&](std::optional<AppState>& s) { watch.seed(*s); });
    // One scripted answer, used up by the AAPL buy; the TSLA close after it is accepted normally.
    broker->place_answers = {Error::http_unanswered("timed out")};
    (void)call("place_order", {{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "MARKET"}, {"quantity", 77},
                               {"tif", "DAY"}});
    (void)call("close_symbol_position", {{"symbol", "TSLA"}, {"fraction", 1.0}});
    // Same symbol, side and quantity as the unanswered buy, which got no answer back; its
    // appearance in the broker's list is what settles it.
    Order found = working("40", "AAPL", Side::Buy, 77);
    Order filled = working("41", "TSLA", Side::Sell, 30);
    filled.status = OrderStatus::Filled;
    filled.filledQuantity = 30;
    filled.averagePrice = 250.5;
    ctx->state->app_state.with([&](std::optional<AppState>& s) {
        // Orders are applied before positions, as the expected notices follow that order:
        // settlement and fill from the order list, then "Closed TSLA" once the position is gone.
        // AAPL stays at 100 because the found buy is still unfilled.
        s->orders = {found, filled};
        watch.after_orders(*s);
        s->positions = {position("AAPL", 100), position("MSFT", -50)};
        watch.after_positions(*s);
    });
    watch.emit();
    EXPECT_EQ(notices("order-notice"),
              (std::vector<std::string>{R"({"kind":"settled","text":"AAPL BUY 77: the broker has it, WORKING"})",
                                        R"({"kind":"fill","text":"Filled SELL 30 TSLA @ 250.50"})",
                                        R"({"kind":"closed","text":"Closed TSLA"})"}));
    // Both entries are gone: the buy because the broker lists it as working, the close because it
    // is listed as filled. Had either stayed, it would be counted twice, once in flight and once
    // in the broker's own data.
    EXPECT_TRUE(ctx->state->in_flight.get().orders().empty());
}

}  // namespace
}  // namespace tallyvox::gui::testing
