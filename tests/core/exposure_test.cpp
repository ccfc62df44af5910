// The exposure record: in-flight orders found in the broker's list, gone unconfirmed, settled;
// what each symbol holds and has working; the price of a close; the fills the status line tells.
#include "core/exposure.hpp"

#include <gtest/gtest.h>

#include "core/close_price.hpp"
#include "core/order_notices.hpp"
#include "core/state.hpp"

namespace tallyvox {
namespace {

using namespace std::chrono_literals;

const TradingClock::time_point t0 = TradingClock::time_point(std::chrono::hours(500000));

Order order(std::string id, std::string symbol, Side side, double quantity, const char* status = "WORKING",
            double filled = 0) {
    Order o;
    o.orderId = std::move(id);
    o.instrument = std::move(symbol);
    o.side = side;
    o.quantity = side == Side::Sell ? -quantity : quantity;
    o.status = from_page_word<OrderStatus>(status);
    o.filledQuantity = filled;
    return o;
}

InFlightOrder sent(std::string symbol, bool buy, double quantity, TradingClock::time_point at = t0) {
    InFlightOrder f;
    f.account = "ACC1";
    f.symbol = std::move(symbol);
    f.buy = buy;
    f.quantity = quantity;
    f.sent = at;
    return f;
}

TEST(InFlightOrders, AreFoundByTheAnswersIdElseByWhatTheyAreAmongNewOrders) {
    InFlightOrders book;
    // An order of the same shape that was there before is not the one sent.
    const std::vector<Order> before = {order("7", "AAPL", Side::Buy, 10)};
    const auto by_shape = book.add(sent("AAPL", true, 10), before);
    const auto by_id = book.add(sent("AAPL", true, 10), before);
    book.answered(by_id, std::string("9"));

    auto settled = book.settle({order("7", "AAPL", Side::Buy, 10)}, "ACC1", true, t0 + 1s, 30s);
    EXPECT_TRUE(settled.empty());
    settled = book.settle({order("7", "AAPL", Side::Buy, 10), order("8", "AAPL", Side::Buy, 10),
                           order("9", "AAPL", Side::Buy, 10, "FILLED", 10)},
                          "ACC1", true, t0 + 1s, 30s);
    ASSERT_EQ(settled.size(), 2u);
    EXPECT_EQ(settled[0].order.number, by_shape);
    EXPECT_EQ(settled[0].found->orderId, "8");
    EXPECT_EQ(settled[1].order.number, by_id);
    EXPECT_EQ(settled[1].found->orderId, "9");
    EXPECT_TRUE(book.orders().empty());
}

TEST(InFlightOrders, LeaveOnlyByBeingFoundRefusedOrSettledAfterGoingUnconfirmed) {
    InFlightOrders book;
    const auto quiet = book.add(sent("AAPL", true, 77), {});
    const auto refused = book.add(sent("MSFT", false, 5), {});
    book.refused(refused);
    EXPECT_EQ(book.orders().size(), 1u);

    EXPECT_TRUE(book.expire(t0 + 9s, 10s).empty());
    auto expired = book.expire(t0 + 10s, 10s);
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0].number, quiet);
    EXPECT_TRUE(book.any_unconfirmed());
    EXPECT_TRUE(book.expire(t0 + 20s, 10s).empty()) << "told once";

    // A list soon after cannot say the broker never had it: the request may still arrive.
    EXPECT_TRUE(book.settle({}, "ACC1", true, t0 + 20s, 30s).empty());
    // A partial list never can.
    EXPECT_TRUE(book.settle({}, "ACC1", false, t0 + 60s, 30s).empty());
    auto settled = book.settle({}, "ACC1", true, t0 + 40s, 30s);
    ASSERT_EQ(settled.size(), 1u);
    EXPECT_FALSE(settled[0].found);
    EXPECT_EQ(settlement_notice(settled[0]), "AAPL BUY 77: the broker never received it");
}

TEST(InFlightOrders, AnUnconfirmedOrderTheBrokerShowsIsSettledWithItsStatus) {
    InFlightOrders book;
    const auto n = book.add(sent("AAPL", true, 77), {});
    book.unconfirm(n, t0 + 3s);
    auto settled = book.settle({order("12", "AAPL", Side::Buy, 77)}, "ACC1", true, t0 + 36s, 30s);
    ASSERT_EQ(settled.size(), 1u);
    EXPECT_EQ(settlement_notice(settled[0]), "AAPL BUY 77: the broker has it, WORKING");
    // Another account's list says nothing of it.
    const auto other = book.add(sent("AAPL", true, 5), {});
    book.unconfirm(other, t0);
    EXPECT_TRUE(book.settle({}, "ACC2", true, t0 + 60s, 30s).empty());
}

TEST(Exposure, SumsWorkingAndInFlightOrdersBySide) {
    AppState state;
    state.current_account = Account{"ACC1"};
    Position p;
    p.symbol = "AAPL";
    p.quantity = 100;
    state.positions = {p};
    Order partly = order("1", "AAPL", Side::Sell, 50, "PARTIALLY_FILLED", 20);
    partly.remainingQuantity = -30;  // a broker may sign it
    state.orders = {partly, order("2", "AAPL", Side::Buy, 10), order("3", "AAPL", Side::Sell, 40, "FILLED", 40),
                    order("4", "MSFT", Side::Sell, 99)};
    InFlightOrder other_account = sent("AAPL", false, 1000);
    other_account.account = "ACC2";
    const std::vector<InFlightOrder> in_flight = {sent("AAPL", false, 25), sent("AAPL", true, 5), other_account};

    const SymbolExposure e = exposure_of(state, in_flight, "AAPL");
    EXPECT_EQ(e.position, 100);
    EXPECT_EQ(e.working_sell, 30);
    EXPECT_EQ(e.working_buy, 10);
    EXPECT_EQ(e.in_flight_sell, 25);
    EXPECT_EQ(e.in_flight_buy, 5);
    EXPECT_EQ(e.closable(false), 45);
    EXPECT_EQ(e.closable(true), 0);
    EXPECT_EQ(open_order_count(state, in_flight), 3 + 2);
    // A fill the positions list does not show yet counts as held.
    EXPECT_EQ(exposure_of(state, in_flight, "AAPL", -30).position, 70);
    InFlightOrders book;
    book.note_fill("AAPL", -30);
    book.note_fill("AAPL", -20);
    EXPECT_EQ(book.unposted("AAPL"), -50);
    book.positions_arrived();
    EXPECT_EQ(book.unposted("AAPL"), 0);
}

TEST(ClosePrice, IsMarketableAndOnTheTick) {
    struct Case {
        bool buy;
        std::optional<double> bid, ask;
        double offset;
        std::optional<double> price;
    };
    const Case cases[] = {
        {false, 150.00, 150.05, 0.02, 149.98},  // a long sells under the bid
        {true, 150.00, 150.05, 0.02, 150.07},   // a short buys over the ask
        {false, 0.4537, 0.4540, 0.0001, 0.4536},
        {true, 0.4537, 0.4540, 0.00005, 0.4541},  // off the tick: up for a buy
        {false, 0.4537, 0.4540, 0.00005, 0.4536},  // and down for a sell
        {false, 1.13, 1.14, 0, 1.13},                // on the tick stays
        {false, std::nullopt, 150.05, 0.02, std::nullopt},  // no bid: a market order
        {false, 0.01, 0.02, 0.05, std::nullopt},            // not above zero: a market order
    };
    for (const auto& c : cases) {
        auto price = marketable_close_price(c.buy, c.bid, c.ask, c.offset);
        ASSERT_EQ(price.has_value(), c.price.has_value());
        if (price) EXPECT_DOUBLE_EQ(*price, *c.price);
    }
    EXPECT_EQ(tick_size_at(1.0), 0.01);
    EXPECT_EQ(tick_size_at(0.9999), 0.0001);
}

TEST(FillWatch, TellsEachFillOnceAndNothingThatFilledBeforeItLooked) {
    FillWatch watch;
    watch.seed({order("1", "TSLA", Side::Buy, 2, "FILLED", 2), order("2", "TSLA", Side::Buy, 2)});
    Order half = order("2", "TSLA", Side::Buy, 2, "PARTIALLY_FILLED", 1);
    auto texts = [](const std::vector<SeenFill>& fills) {
        std::vector<std::string> out;
        for (const auto& f : fills) out.push_back(f.text + " " + f.symbol + " " + std::to_string(int(f.signed_quantity)));
        return out;
    };
    EXPECT_EQ(texts(watch.look({order("1", "TSLA", Side::Buy, 2, "FILLED", 2), half}, {})),
              std::vector<std::string>{"Filled 1 of 2 TSLA TSLA 1"});
    EXPECT_TRUE(watch.look({half}, {}).empty());
    Order whole = order("2", "TSLA", Side::Buy, 2, "FILLED", 2);
    whole.averagePrice = 249.09;
    EXPECT_EQ(texts(watch.look({whole}, {})), std::vector<std::string>{"Filled BUY 2 TSLA @ 249.09 TSLA 1"});
    // New to the watch: told only when it is an order we just sent.
    Order replayed = order("3", "AAPL", Side::Sell, 5, "FILLED", 5);
    Order ours = order("4", "AAPL", Side::Sell, 5, "FILLED", 5);
    ours.averagePrice = 150;
    EXPECT_EQ(texts(watch.look({replayed, ours}, {"4"})), std::vector<std::string>{"Filled SELL 5 AAPL @ 150.00 AAPL -5"});
}

}  // namespace
}  // namespace tallyvox
