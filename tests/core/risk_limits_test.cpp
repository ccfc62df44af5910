/*
 * Checks orders against risk limits and pins the exact wording of the refusals. Small builders
 * make an order, a session (position, quote, orders at work) and a set of limits, and check_order
 * turns these, with an optional daily loss lock, into a verdict whose empty reason means allowed.
 * An order is split into the part that reduces the position and the part that opens a new one, and
 * reducing passes where opening is refused. Further tests build a session from the application
 * state, check limit values themselves, and format amounts.
 */
#include "core/risk_limits.hpp"

#include <gtest/gtest.h>

#include "core/amount_text.hpp"
#include "core/state.hpp"

namespace tallyvox {
namespace {

// Without a limit price this is a market order, valued at the quote. The second field is true for
// a buy.
RiskOrder buy(double quantity, std::optional<double> limit = std::nullopt) { return {"AAPL", true, quantity, limit}; }
RiskOrder sell(double quantity, std::optional<double> limit = std::nullopt) {
    return {"AAPL", false, quantity, limit};
}

// Quoted 99.90 / 100.00, last 99.95, flat, no working orders.
RiskSession quoted(double position = 0, int64_t open_orders = 0) {
    // The reference price depends on the side: a buy is held against the ask, 100.00, and a sell
    // against the bid, 99.90. Position is signed, negative when short.
    RiskSession s;
    s.position = position;
    s.bid = 99.90;
    s.ask = 100.00;
    s.last = 99.95;
    s.open_orders = open_orders;
    return s;
}

// The pointer to member lets one helper set whichever limit is wanted. The rest stay unset, so a
// refusal points to that limit.
RiskLimits only(std::optional<double> RiskLimits::*member, double value) {
    RiskLimits limits;
    limits.*member = value;
    return limits;
}

RiskLimits open_orders_limit(int64_t value) {
    RiskLimits limits;
    limits.max_open_orders = value;
    return limits;
}

// One row of the table below. The name becomes part of the test's name, so it must be unique and
// made of letters and digits.
struct Case {
    const char* name;
    RiskOrder order;
    RiskSession session;
    RiskLimits limits;
    std::string reason;  // empty: allowed
};

class CheckOrder : public ::testing::TestWithParam<Case> {};

TEST_P(CheckOrder, DecidesAsTheLimitsSay) {
    const Case& c = GetParam();
    RiskVerdict verdict = check_order(c.order, c.session, c.limits, std::nullopt);
    // A refusal without a reason, or a reason on an allowed order, fails here.
    EXPECT_EQ(verdict.allowed, c.reason.empty()) << verdict.reason;
    EXPECT_EQ(verdict.reason, c.reason);
}

// With no bid, ask or last, a market order has no price to be valued at and is refused when
// max_order_value is set. A limit order brings its own price for that check, but the deviation
// check still needs a reference.
RiskSession no_quote(double position = 0) {
    RiskSession s;
    s.position = position;
    return s;
}

// The last price stands in when there is no quote: 2,501 x 20.00 = 50,020.00 is over 50,000, and a
// limit price of 21.00 is 5% away.
RiskSession last_only() {
    RiskSession s;
    s.last = 20.00;
    return s;
}

// A value equal to its limit is still allowed. A market buy of 501 is worth 501 x 100.00 =
// 50,100.00, while a sell of 500.5 is worth 500.5 x 99.90 = 49,999.95 and fits. A sell at 89.00 is
// (99.90 - 89.00) / 99.90 = 10.91% off. Selling 2,100 from 1,000 leaves -1,100, checked as 1,100.
// Selling 11 of 10 opens 1, so the value checked is 99.90, not that of the whole order.
INSTANTIATE_TEST_SUITE_P(
    EachLimit, CheckOrder,
    ::testing::Values(
        Case{"NoLimitsLetEverythingThrough", buy(1e9, 1e6), no_quote(), {}, ""},
        // max_order_quantity, also on orders that reduce a position.
        Case{"QuantityUnder", buy(999), quoted(), only(&RiskLimits::max_order_quantity, 1000), ""},
        Case{"QuantityAt", buy(1000), quoted(), only(&RiskLimits::max_order_quantity, 1000), ""},
        Case{"QuantityOver", buy(1500), quoted(), only(&RiskLimits::max_order_quantity, 1000),
             "Blocked: order quantity 1,500 is over max_order_quantity 1,000"},
        Case{"QuantityOverWhileReducing", sell(1500), quoted(2000), only(&RiskLimits::max_order_quantity, 1000),
             "Blocked: order quantity 1,500 is over max_order_quantity 1,000"},
        Case{"QuantityNotAboveZero", buy(0), quoted(), only(&RiskLimits::max_order_quantity, 1000),
             "Blocked: order quantity 0 is not above zero"},
        // max_order_value: a limit order at its price, a market order at the far side.
        Case{"ValueUnder", buy(499, 100.0), quoted(), only(&RiskLimits::max_order_value, 50000), ""},
        Case{"ValueAt", buy(500, 100.0), quoted(), only(&RiskLimits::max_order_value, 50000), ""},
        Case{"ValueOver", buy(1250, 100.0), quoted(), only(&RiskLimits::max_order_value, 50000),
             "Blocked: order value 125,000.00 is over max_order_value 50,000.00"},
        Case{"MarketBuyAtTheAsk", buy(501), quoted(), only(&RiskLimits::max_order_value, 50000),
             "Blocked: order value 50,100.00 is over max_order_value 50,000.00"},
        Case{"MarketSellAtTheBid", sell(500.5), quoted(), only(&RiskLimits::max_order_value, 50000), ""},
        Case{"MarketAtTheLastWithoutAQuote", buy(2501), last_only(), only(&RiskLimits::max_order_value, 50000),
             "Blocked: order value 50,020.00 is over max_order_value 50,000.00"},
        Case{"MarketWithoutAReferencePrice", buy(1), no_quote(), only(&RiskLimits::max_order_value, 50000),
             "Blocked: no reference price for AAPL (no quote and no last price) to check max_order_value"},
        Case{"LimitWithoutAReferencePriceHasItsOwnPrice", buy(1, 10.0), no_quote(),
             only(&RiskLimits::max_order_value, 50000), ""},
        // max_price_deviation_pct: against the far side, else the last price.
        Case{"DeviationUnder", buy(1, 109.99), quoted(), only(&RiskLimits::max_price_deviation_pct, 10), ""},
        Case{"DeviationAt", buy(1, 110.00), quoted(), only(&RiskLimits::max_price_deviation_pct, 10), ""},
        Case{"DeviationOver", buy(1, 1250.00), quoted(), only(&RiskLimits::max_price_deviation_pct, 10),
             "Blocked: limit price 1,250.00 is 1,150.00% from the reference price 100.00, over "
             "max_price_deviation_pct 10"},
        Case{"DeviationBelowTheBidOnASell", sell(1, 89.00), quoted(), only(&RiskLimits::max_price_deviation_pct, 10),
             "Blocked: limit price 89.00 is 10.91% from the reference price 99.90, over max_price_deviation_pct 10"},
        Case{"DeviationAgainstTheLast", buy(1, 21.00), last_only(), only(&RiskLimits::max_price_deviation_pct, 10),
             ""},
        Case{"DeviationWithoutAReferencePrice", buy(1, 12.50), no_quote(),
             only(&RiskLimits::max_price_deviation_pct, 10),
             "Blocked: no reference price for AAPL (no quote and no last price) to check max_price_deviation_pct"},
        Case{"DeviationLeavesMarketOrdersAlone", buy(1), no_quote(), only(&RiskLimits::max_price_deviation_pct, 10),
             ""},
        // max_position_quantity: the absolute position after a full fill.
        Case{"PositionUnder", buy(99), quoted(900), only(&RiskLimits::max_position_quantity, 1000), ""},
        Case{"PositionAt", buy(100), quoted(900), only(&RiskLimits::max_position_quantity, 1000), ""},
        Case{"PositionOver", buy(101), quoted(900), only(&RiskLimits::max_position_quantity, 1000),
             "Blocked: position after the order 1,001 is over max_position_quantity 1,000"},
        Case{"ShortPositionOver", sell(200), quoted(-900), only(&RiskLimits::max_position_quantity, 1000),
             "Blocked: position after the order 1,100 is over max_position_quantity 1,000"},
        Case{"ThroughZeroOver", sell(2100), quoted(1000), only(&RiskLimits::max_position_quantity, 1000),
             "Blocked: position after the order 1,100 is over max_position_quantity 1,000"},
        Case{"ZeroIsCloseOnly", buy(1), quoted(), only(&RiskLimits::max_position_quantity, 0),
             "Blocked: position after the order 1 is over max_position_quantity 0"},
        // max_open_orders: working orders at once, this one included.
        Case{"OpenOrdersUnder", buy(1), quoted(0, 3), open_orders_limit(5), ""},
        Case{"OpenOrdersAt", buy(1), quoted(0, 4), open_orders_limit(5), ""},
        Case{"OpenOrdersOver", buy(1), quoted(0, 5), open_orders_limit(5),
             "Blocked: 5 working orders already; max_open_orders is 5"},
        // An order that only reduces passes all but max_order_quantity.
        Case{"ReducingPassesValue", sell(1000), quoted(1000), only(&RiskLimits::max_order_value, 1), ""},
        Case{"ReducingPassesDeviation", sell(10, 1.00), quoted(10), only(&RiskLimits::max_price_deviation_pct, 1),
             ""},
        Case{"ReducingPassesOpenOrders", buy(5), quoted(-10, 9), open_orders_limit(1), ""},
        Case{"ReducingPassesAMissingReferencePrice", sell(5), no_quote(10), only(&RiskLimits::max_order_value, 1),
             ""},
        // Past flat, only the part that opens is new exposure.
        Case{"BeyondThePositionIsNotOnlyReducing", sell(11), quoted(10), only(&RiskLimits::max_order_value, 1),
             "Blocked: order value 99.90 is over max_order_value 1.00"}),
    [](const auto& info) { return std::string(info.param.name); });

// A lock that does not run out during a test: 1,234.56 lost against a limit of 1,000.
DailyLossLock a_lock() { return {1234.56, 1000, std::chrono::system_clock::time_point::max()}; }

// The lock looks at where the order leads, not at its side: a buy covers a short but adds to a
// long.
TEST(CheckOrder, TheDailyLossLockRefusesOpeningAndAddingOnly) {
    const RiskLimits limits = only(&RiskLimits::max_daily_loss, 1000);
    const std::string locked =
        "Blocked: daily loss lock: realised loss 1,234.56 reached max_daily_loss 1,000.00; orders that open or add "
        "to a position are refused until the next New York trading day";
    EXPECT_EQ(check_order(buy(1), quoted(), limits, a_lock()).reason, locked);          // opens
    EXPECT_EQ(check_order(buy(1), quoted(10), limits, a_lock()).reason, locked);        // adds
    // Of the 11, ten would close and one would open a short. The order is refused whole, with a
    // text of its own, and not cut down to ten.
    EXPECT_EQ(check_order(sell(11), quoted(10), limits, a_lock()).reason,
              "Blocked: SELL 11 against a position of 10 would go past flat while the daily loss lock holds");
    EXPECT_TRUE(check_order(sell(10), quoted(10), limits, a_lock()).allowed);           // closes
    EXPECT_TRUE(check_order(buy(4), quoted(-10), limits, a_lock()).allowed);            // covers part
    EXPECT_TRUE(check_order(buy(1), quoted(), limits, std::nullopt).allowed);           // no lock
    // Even with the limit taken out of the settings, the lock holds for the rest of the day.
    EXPECT_EQ(check_order(buy(1), quoted(), RiskLimits{}, a_lock()).reason, locked);
}

TEST(RiskSessionOf, ReadsThePositionTheQuoteAndTheWorkingOrders) {
    AppState state;
    Position p;
    p.symbol = "AAPL";
    p.quantity = -40;
    state.positions.push_back(p);
    state.prices["AAPL"] = PriceQuote{"AAPL", 1.0, 2.0, 1.5, std::nullopt, std::nullopt};
    auto order = [](std::optional<std::string> status, std::optional<bool> final_status) {
        Order o;
        if (status) o.status = from_page_word<OrderStatus>(*status);
        o.finalStatus = final_status;
        return o;
    };
    // Two count as working: WORKING, and NEW without a flag. CANCELED without a flag and REJECTED
    // flagged as not final are left out, so the status alone can end an order; a final flag does
    // so without a status. The orders name no symbol, yet they are counted for AAPL.
    state.orders = {order("WORKING", false), order("FILLED", true), order("NEW", std::nullopt),
                    order("CANCELED", std::nullopt), order("REJECTED", false), order(std::nullopt, true)};
    RiskSession s = risk_session_of(state, {}, "AAPL");
    EXPECT_EQ(s.position, -40);
    EXPECT_EQ(s.bid, 1.0);
    EXPECT_EQ(s.ask, 2.0);
    EXPECT_EQ(s.last, 1.5);
    EXPECT_EQ(s.open_orders, 2);
    // A symbol with no position or price gives a flat session with empty prices, not those of
    // AAPL.
    RiskSession other = risk_session_of(state, {}, "MSFT");
    EXPECT_EQ(other.position, 0);
    EXPECT_FALSE(other.bid || other.ask || other.last);
}

// The orders already working or in flight on a side count as if they had filled.
RiskSession pending(double position, double pending_buy, double pending_sell, int64_t open_orders = 0) {
    RiskSession s = quoted(position, open_orders);
    s.pending_buy = pending_buy;
    s.pending_sell = pending_sell;
    return s;
}

// The closes flag lets the order past max_order_quantity in the cases below; a plain sell over
// that limit is refused even when it reduces.
RiskOrder close_of(bool buy_side, double quantity) {
    RiskOrder o = buy_side ? buy(quantity) : sell(quantity);
    o.closes = true;
    return o;
}

TEST(CheckOrder, CountsWhatIsWorkingAndInFlight) {
    struct ExposureCase {
        const char* what;
        RiskOrder order;
        RiskSession session;
        RiskLimits limits;
        bool locked;
        std::string reason;  // empty: allowed
    };
    const RiskLimits close_only = only(&RiskLimits::max_position_quantity, 0);
    // Orders at work on the same side count as filled. Selling 90 of 90 with 90 already selling
    // leads to 90 - 90 - 90 = -90, a short of 90. With 50 working, 90 - 50 = 40 can still be sold.
    // Buying 50 on top of 100 with 50 working leads to 200, but working sells do not enter into a
    // buy: 100 + 50 = 150. Selling 300 of 100 closes 100 and opens 200, which a position limit of
    // 200 allows and one of 100 does not.
    const ExposureCase cases[] = {
        {"a sell of a long with the whole long already working to close opens a short", sell(90), pending(90, 0, 90),
         {}, true,
         "Blocked: SELL 90 with 90 already working to close would go past flat while the daily loss lock holds"},
        {"a close-only desk refuses the same", sell(90), pending(90, 0, 90), close_only, false,
         "Blocked: position after the order 90 is over max_position_quantity 0"},
        {"what is left to close still closes under the lock", sell(40), pending(90, 0, 50), {}, true, ""},
        {"one share past it does not", sell(41), pending(90, 0, 50), {}, true,
         "Blocked: SELL 41 with 50 already working to close would go past flat while the daily loss lock holds"},
        {"working buys count toward max_position_quantity", buy(50), pending(100, 50, 0),
         only(&RiskLimits::max_position_quantity, 150), false,
         "Blocked: position after the order 200 is over max_position_quantity 150"},
        {"and the last that fits goes", buy(50), pending(100, 0, 0), only(&RiskLimits::max_position_quantity, 150),
         false, ""},
        {"working sells of a long do not count toward a buy", buy(50), pending(100, 0, 100),
         only(&RiskLimits::max_position_quantity, 150), false, ""},
        {"a close is never held back by max_order_quantity", close_of(false, 100), pending(100, 0, 0),
         only(&RiskLimits::max_order_quantity, 50), false, ""},
        {"nor under the lock", close_of(true, 100), pending(-100, 0, 0), only(&RiskLimits::max_order_quantity, 50),
         true, ""},
        {"a reversal's opening part passes the opening checks", sell(300), pending(100, 0, 0),
         only(&RiskLimits::max_position_quantity, 200), false, ""},
        {"and is refused by them", sell(300), pending(100, 0, 0), only(&RiskLimits::max_position_quantity, 100),
         false, "Blocked: position after the order 200 is over max_position_quantity 100"},
    };
    for (const auto& c : cases) {
        auto verdict = check_order(c.order, c.session, c.limits, c.locked ? std::optional(a_lock()) : std::nullopt);
        EXPECT_EQ(verdict.reason, c.reason) << c.what;
        EXPECT_EQ(verdict.allowed, c.reason.empty()) << c.what;
    }
}

TEST(ReducingPart, IsWhatIsHeldLessWhatAlreadyWorksToCloseIt) {
    EXPECT_EQ(reducing_part(sell(300), pending(100, 0, 0)), 100);
    // The smaller of the order and what is left to close: 100 held less 30 already selling leaves
    // 70 of the 300.
    EXPECT_EQ(reducing_part(sell(300), pending(100, 0, 30)), 70);
    EXPECT_EQ(reducing_part(sell(30), pending(100, 0, 30)), 30);
    EXPECT_EQ(reducing_part(sell(30), pending(100, 0, 100)), 0);
    // A buy on a long has nothing to close; on a short of 20, 20 of the 30 do.
    EXPECT_EQ(reducing_part(buy(30), pending(100, 0, 0)), 0);
    EXPECT_EQ(reducing_part(buy(30), pending(-20, 0, 0)), 20);
}

TEST(RiskValueProblem, SaysWhatEachKeyMustBe) {
    // The result names what the value must be; a good value gives no result.
    EXPECT_EQ(risk_value_problem("max_order_value", 0), "a number above zero");
    EXPECT_EQ(risk_value_problem("max_order_value", -1), "a number above zero");
    // NaN is false in every ordered comparison, so a bare test for zero or less would let it pass.
    EXPECT_EQ(risk_value_problem("max_daily_loss", std::nan("")), "a number above zero");
    EXPECT_EQ(risk_value_problem("max_position_quantity", -1), "a number of zero or more");
    EXPECT_EQ(risk_value_problem("max_open_orders", 2.5), "a whole number above zero");
    EXPECT_EQ(risk_value_problem("max_open_orders", 0), "a whole number above zero");
    // Zero is a real setting here, meaning close only, whereas max_order_value and max_open_orders
    // refuse it.
    EXPECT_FALSE(risk_value_problem("max_position_quantity", 0));
    EXPECT_FALSE(risk_value_problem("max_open_orders", 3));
    EXPECT_FALSE(risk_value_problem("max_price_deviation_pct", 0.5));
}

TEST(AmountText, GroupsThousands) {
    EXPECT_EQ(grouped_amount(125000), "125,000.00");
    EXPECT_EQ(grouped_amount(-1234567.891), "-1,234,567.89");
    // Rounded to zero, the amount loses its minus sign.
    EXPECT_EQ(grouped_amount(-0.001), "0.00");
    // Rounding comes before grouping: 999.999 becomes 1000.00 and so gains a comma.
    EXPECT_EQ(grouped_amount(999.999), "1,000.00");
    EXPECT_EQ(grouped_quantity(1500), "1,500");
    EXPECT_EQ(grouped_quantity(100), "100");
    // A quantity shows decimals only when it has them, unlike an amount, which has two.
    EXPECT_EQ(grouped_quantity(2.5), "2.5");
    EXPECT_EQ(grouped_quantity(-1000000), "-1,000,000");
}

}  // namespace
}  // namespace tallyvox
