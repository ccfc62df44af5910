// The simulated trading desk on its own: fills follow the quotes, bad orders are rejected with a
// MESSAGE, and locates move through offer, acceptance, decline and expiry by the injected clock.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "sim/dxtrade/quote_walk.hpp"
#include "sim/dxtrade/trading_desk.hpp"

namespace tallyvox::sim {
namespace {

using nlohmann::json;

// Each test gets a fresh desk together with the clock and the message log it reports to. Nothing
// moves by itself: a test sets a quote or advances `now`, calls `tick()`, then reads what the desk
// published.
struct DeskFixture : ::testing::Test {
    int64_t now = 1'700'000'000'000;
    StreamMessages published;
    // The desk holds callbacks that read `now` and append to `published`, so both are declared
    // before it: members are built in declaration order and destroyed in reverse. The 30'000 is
    // the life of a locate offer in milliseconds, as the locate tests check against `now`.
    SimTradingDesk desk{{{"ACC1"}, [this] { return now; }, 30'000, 7, false, {}},
                        [this](const StreamMessage& m) { published.push_back(m); }};

    // Builds the JSON body of an opening DAY order. Sells carry a negative quantity, so callers
    // pass a positive `qty` for either side. A price that is not given leaves its key out
    // altogether, which is how the "limit without price" case is made.
    std::string order(const char* side, const char* type, double qty, std::optional<double> limit = {},
                      std::optional<double> stop = {}, const char* symbol = "AAPL") {
        json body = {{"accountId", "ACC1"},
                     {"legs", json::array({{{"positionEffect", "OPENING"}, {"ratioQuantity", 1}, {"symbol", symbol}}})},
                     {"orderSide", side},
                     {"orderType", type},
                     {"quantity", std::string(side) == "SELL" ? -qty : qty},
                     {"requestId", "gwt-uid-1000-x"},
                     {"timeInForce", "DAY"}};
        if (limit) body["limitPrice"] = *limit;
        if (stop) body["stopPrice"] = *stop;
        return body.dump();
    }
    // Cancel targets go out as DELETE and the rest as POST. An empty answer means the desk does
    // not know the path; that fails the test, but a default answer is returned so the caller can
    // go on without touching an empty optional.
    DeskAnswer post(const std::string& target, const std::string& body = "") {
        auto answer = desk.answer(target.rfind("/api/orders/cancel", 0) == 0 ? "DELETE" : "POST", target, body, "ACC1");
        EXPECT_TRUE(answer.has_value()) << target;
        return answer.value_or(DeskAnswer{});
    }
    // The last message of a type, or null.
    json last(const std::string& type) const {
        // Searches from the newest message backwards. Tests that expect a message, or none, from
        // one particular step clear `published` first, otherwise an older message of the same type
        // would be found.
        for (auto it = published.rbegin(); it != published.rend(); ++it) {
            if (it->type == type) return it->body;
        }
        return nullptr;
    }
    // Needs an ORDERS message to have been published already, since a null value has no last
    // element. The tests therefore call it only after posting an order.
    json last_order() const { return last("ORDERS").back(); }
};

TEST_F(DeskFixture, LimitOrderWorksUntilTheMarketCrossesIt) {
    ASSERT_TRUE(desk.set_quote("AAPL", 100.00, 100.02));
    EXPECT_EQ(post("/api/orders/single", order("BUY", "LIMIT", 100, 99.50)).status, 200);
    EXPECT_EQ(last_order()["status"], "WORKING");
    desk.tick();
    EXPECT_EQ(last_order()["status"], "WORKING");
    desk.set_quote("AAPL", 99.40, 99.45);
    now += 1000;
    desk.tick();
    json filled = last_order();
    EXPECT_EQ(filled["status"], "FILLED");
    EXPECT_DOUBLE_EQ(filled["averagePrice"].get<double>(), 99.45);
    json position = last("POSITIONS").at(0);
    EXPECT_EQ(position["quantity"], 100.0);
    EXPECT_EQ(position["symbol"], "AAPL");
    // Marked at the mid 99.425: open P&L -2.50.
    EXPECT_DOUBLE_EQ(last("ACCOUNT_METRICS")["allMetrics"]["openPl"].get<double>(), -2.5);

    // Closing realises the P&L at the bid.
    desk.set_quote("AAPL", 100.45, 100.50);
    // Status 200 only acknowledges the request here; the effect on positions and P&L is checked
    // after the next tick, as with other orders.
    EXPECT_EQ(post("/api/positions/close",
                   R"({"positionKey":{"accountId":"ACC1","positionCode":"1001","symbol":"AAPL"},"requestId":"r"})")
                  .status,
              200);
    desk.tick();
    // With no position left the desk publishes an empty array, which differs from the null that
    // `last` gives when there was no message.
    EXPECT_EQ(last("POSITIONS"), json::array());
    // Bought at 99.45 and sold at the bid of 100.45: 1.00 a share on 100 shares makes 100.0.
    EXPECT_DOUBLE_EQ(last("ACCOUNT_METRICS")["allMetrics"]["dayClosedPl"].get<double>(), 100.0);
}

// A buy stop at 101.0 rests while the market is at 100.00 / 100.02. Once the quote is 101.00 /
// 101.05 it fills as a market order at the ask, so the average price is 101.05 and not the stop
// price.
TEST_F(DeskFixture, StopOrdersTriggerOnTheTouch) {
    desk.set_quote("AAPL", 100.00, 100.02);
    post("/api/orders/single", order("BUY", "STOP_MARKET", 10, {}, 101.0));
    desk.tick();
    EXPECT_EQ(last_order()["status"], "WORKING");
    desk.set_quote("AAPL", 101.00, 101.05);
    desk.tick();
    EXPECT_EQ(last_order()["status"], "FILLED");
    EXPECT_DOUBLE_EQ(last_order()["averagePrice"].get<double>(), 101.05);
}

TEST_F(DeskFixture, CancelEndsAWorkingOrderOnce) {
    desk.set_quote("AAPL", 100.00, 100.02);
    // The limit of 90.0 is far below the ask of 100.02, so the order is still working when the
    // cancel arrives.
    post("/api/orders/single", order("BUY", "LIMIT", 1, 90.0));
    std::string id = std::to_string(last_order()["orderChainId"].get<int64_t>());
    EXPECT_EQ(post("/api/orders/cancel?accountId=ACC1&orderChainId=" + id).status, 200);
    EXPECT_EQ(last_order()["status"], "CANCELLED");
    // An order that exists but has already ended gives 400, while an id the desk never issued
    // gives 404.
    EXPECT_EQ(post("/api/orders/cancel?accountId=ACC1&orderChainId=" + id).status, 400);
    EXPECT_EQ(post("/api/orders/cancel?accountId=ACC1&orderChainId=999").status, 404);
}

// A well-formed order that breaks a trading rule is still answered with 200. The refusal comes
// through the published messages: a MESSAGE with the reason and an ORDERS entry marked REJECTED.
// Only a body that is not JSON gets 400. No quote is set here, so the cases rely on symbols the
// desk knows from the start.
TEST_F(DeskFixture, BadOrdersAreRejectedWithAMessage) {
    struct Case {
        const char* name;
        std::string body;
        // Compared as a prefix, so the wording after it can change without breaking the case.
        const char* reason_start;
    } cases[] = {
        {"zero quantity", order("BUY", "MARKET", 0), "Quantity must be greater than zero"},
        {"unknown symbol", order("BUY", "MARKET", 1, {}, {}, "NOPE"), "Unknown symbol NOPE"},
        {"hard to borrow short", order("SELL", "MARKET", 100, {}, {}, "GME"), "GME is hard to borrow"},
        {"limit without price", order("BUY", "LIMIT", 1), "A limit order needs"},
        {"too big", order("BUY", "MARKET", 1e7), "Insufficient buying power"},
    };
    for (const auto& c : cases) {
        // Without this, the MESSAGE of the previous case would satisfy the current one.
        published.clear();
        EXPECT_EQ(post("/api/orders/single", c.body).status, 200) << c.name;
        json message = last("MESSAGE");
        // Stops here when no message came, because `message[0]` below needs an array.
        ASSERT_TRUE(message.is_array()) << c.name;
        EXPECT_EQ(message[0]["parametersTO"]["orderStatus"], "REJECTED");
        EXPECT_EQ(message[0]["parametersTO"]["rejectReason"].get<std::string>().rfind(c.reason_start, 0), 0u)
            << c.name << ": " << message[0]["parametersTO"]["rejectReason"];
        EXPECT_EQ(last_order()["status"], "REJECTED") << c.name;
    }
    EXPECT_EQ(post("/api/orders/single", "not json").status, 400);
    // An easy-to-borrow name may be shorted without a locate.
    published.clear();
    post("/api/orders/single", order("SELL", "MARKET", 10, {}, {}, "AAPL"));
    EXPECT_EQ(last("MESSAGE"), nullptr);
}

// Walks one locate through its states: the inquiry is published on issue, the offer on the next
// tick, the fill on acceptance. The shares it yields then cover exactly one short sale of 80.
TEST_F(DeskFixture, LocateOfferAcceptedAllowsTheShortSale) {
    EXPECT_EQ(post("/api/shortlocate/issue?accountId=ACC1&symbol=GME&quantity=100").status, 200);
    json inquiry = last("SHORT_LOCATE_ORDER")[0];
    EXPECT_EQ(inquiry["state"], "PRICE_INQUIRED");
    std::string id = std::to_string(inquiry["orderId"].get<int64_t>());
    desk.tick();
    json offer = last("SHORT_LOCATE_ORDER")[0];
    EXPECT_EQ(offer["state"], "LOCATE_OFFER_RECEIVED");
    // Despite its name this field holds a point in time on the injected clock, not a remaining
    // duration.
    EXPECT_EQ(offer["expiresIn"], now + 30'000);
    EXPECT_EQ(offer["offerQuantity"], 80);  // hard to borrow: part of the request

    EXPECT_EQ(post("/api/shortlocate/accept?accountId=ACC1&shortLocateOrderId=" + id).status, 200);
    EXPECT_EQ(last("SHORT_LOCATE_ORDER")[0]["state"], "LOCATE_FILLED");
    published.clear();
    post("/api/orders/single", order("SELL", "MARKET", 80, {}, {}, "GME"));
    EXPECT_EQ(last("MESSAGE"), nullptr);
    // No tick has run since the order was posted, so it is accepted but unfilled. The located
    // shares are already spent at this point, which is why one more share is refused below.
    EXPECT_EQ(last_order()["status"], "WORKING");
    // The located shares are used up.
    post("/api/orders/single", order("SELL", "MARKET", 1, {}, {}, "GME"));
    EXPECT_NE(last("MESSAGE"), nullptr);
}

// Share counts near the limits of the counters: offers, located totals and reject texts stay exact.
TEST_F(DeskFixture, HugeLocatesAndShortSalesStayInRange) {
    const std::string most = std::to_string(std::numeric_limits<int64_t>::max());
    // Two accepted offers add up to about 1.48e19, more than an int64_t can hold. The reject text
    // below shows the total held at the largest int64_t instead of wrapping to a negative number.
    for (int i = 0; i < 2; ++i) {
        post("/api/shortlocate/issue?accountId=ACC1&symbol=GME&quantity=" + most);
        std::string id = std::to_string(last("SHORT_LOCATE_ORDER")[0]["orderId"].get<int64_t>());
        desk.tick();
        // The maximum is 9223372036854775807, and 80 % of it is 7378697629483820645.6. Multiplying
        // by 80 first would overflow int64_t, and a double cannot hold all these digits, so the
        // exact value checks for both.
        EXPECT_EQ(last("SHORT_LOCATE_ORDER")[0]["offerQuantity"], 7378697629483820645);  // 80 %, rounded down
        EXPECT_EQ(post("/api/shortlocate/accept?accountId=ACC1&shortLocateOrderId=" + id).status, 200);
    }
    published.clear();
    // 1e20 is beyond int64_t but exact as a double, so the reject text can be expected to spell
    // out all its digits.
    post("/api/orders/single", order("SELL", "MARKET", 1e20, {}, {}, "GME"));
    json message = last("MESSAGE");
    ASSERT_TRUE(message.is_array());
    EXPECT_EQ(message[0]["parametersTO"]["rejectReason"],
              "GME is hard to borrow: short sale of 100000000000000000000 needs an accepted locate (located " + most +
                  ")");
}

// Two offers are open at once, so declining the second must leave the first to run out by itself.
TEST_F(DeskFixture, LocateOffersExpireOrAreDeclined) {
    post("/api/shortlocate/issue?accountId=ACC1&symbol=AMC&quantity=10");
    std::string first = std::to_string(last("SHORT_LOCATE_ORDER")[0]["orderId"].get<int64_t>());
    post("/api/shortlocate/issue?accountId=ACC1&symbol=AMC&quantity=20");
    std::string second = std::to_string(last("SHORT_LOCATE_ORDER")[0]["orderId"].get<int64_t>());
    desk.tick();
    EXPECT_EQ(post("/api/shortlocate/decline?accountId=ACC1&locateId=" + second).status, 200);
    json declined = last("SHORT_LOCATE_UPDATE");
    // The update carries the id as a string, whereas the locate order carries `orderId` as a
    // number.
    EXPECT_EQ(declined["id"], second);
    EXPECT_EQ(declined["status"], "DECLINED");

    // Moves the clock exactly to the expiry time of the first offer. An offer is thus already
    // expired at that millisecond, not one later.
    now += 30'000;
    desk.tick();
    EXPECT_EQ(last("SHORT_LOCATE_ORDER")[0]["state"], "EXPIRED");
    DeskAnswer late = post("/api/shortlocate/accept?accountId=ACC1&shortLocateOrderId=" + first);
    EXPECT_EQ(late.status, 200);
    // Accepting too late is no HTTP error: the status stays 200 and the body reports the failure.
    EXPECT_EQ(json::parse(late.body)["status"], "FAILED");
    // The same id asked for under another account is not found.
    EXPECT_EQ(post("/api/shortlocate/accept?accountId=OTHER&shortLocateOrderId=" + first).status, 404);
    EXPECT_EQ(post("/api/shortlocate/issue?accountId=ACC1&symbol=NOPE&quantity=1").status, 400);
}

// Subscribing publishes the current book and quote at once, as they are checked before the first
// tick. Trades reach the tape only with a tick.
TEST_F(DeskFixture, SubscribedMarketDataFollowsTheTicks) {
    desk.set_quote("AAPL", 100.00, 100.02);
    ASSERT_TRUE(desk.answer("PUT", "/api/marketdepth",
                            R"({"symbolsToAdd":[{"modelFilter":"ORDER","symbol":"AAPL"}],"symbolsToRemove":[]})", "ACC1"));
    ASSERT_TRUE(desk.answer("PUT", "/api/timeandsale", R"({"symbolsToAdd":["AAPL"],"symbolsToRemove":[]})", "ACC1"));
    ASSERT_TRUE(desk.answer("PUT", "/api/marketdata", R"({"symbolsToAdd":["AAPL"],"symbolsToRemove":[]})", "ACC1"));
    json ladder = last("LADDER");
    EXPECT_EQ(ladder[0]["orderBookSymbol"]["modelFilter"], "ORDER");
    EXPECT_DOUBLE_EQ(ladder[0]["bids"][0]["price"].get<double>(), 100.00);
    EXPECT_DOUBLE_EQ(last("QUOTE")[0]["ask"].get<double>(), 100.02);
    post("/api/orders/single", order("BUY", "MARKET", 5));
    desk.tick();
    json tape = last("TIME_AND_SALE");
    ASSERT_TRUE(tape.is_array());
    EXPECT_EQ(tape[0]["symbol"], "AAPL");
    // A market buy prints at the ask, and the newest trade comes first in the list.
    EXPECT_DOUBLE_EQ(tape[0]["list"][0]["price"].get<double>(), 100.02);
    // Quotes fed from outside print market trades where they moved to.
    desk.sync_quotes({{"AAPL", {100.10, 100.12}}, {"NOPE", {1, 2}}});
    desk.tick();
    EXPECT_DOUBLE_EQ(last("TIME_AND_SALE")[0]["list"][0]["price"].get<double>(), 100.12);
    EXPECT_DOUBLE_EQ(last("LADDER")[0]["asks"][0]["price"].get<double>(), 100.12);
    // An unknown path yields no answer at all, rather than an answer with an error status.
    EXPECT_FALSE(desk.answer("GET", "/api/unknown", "", "ACC1").has_value());
}

// The walk that moves every simulated quote stays on the tick grid, uncrossed and above zero,
// for cent and sub-cent names, cheap or dear.
TEST(QuoteWalk, StaysOnTheGridUncrossedAndPositive) {
    struct Case {
        double tick, last;
    };
    // The cheap cases start close to the floor: 0.02 with a tick of 0.01 has its bid at 0.01, a
    // single tick above zero, so a walk that steps down freely would soon reach zero.
    for (const Case c : {Case{0.01, 190.00}, Case{0.01, 0.02}, Case{0.0001, 0.5}, Case{0.0001, 0.0003}}) {
        // A fixed seed feeds the same random numbers on each run, so a failing step can be
        // repeated.
        std::mt19937_64 random(7);
        QuoteRow quote{c.last - c.tick, c.last + c.tick, c.last};
        for (int i = 0; i < 2000; ++i) {
            walk_quote(quote, c.tick, random);
            for (double price : {quote.bid, quote.ask, quote.last}) {
                // Ticks such as 0.01 have no exact binary form, so the quotient is compared with
                // the nearest whole number within a small tolerance instead of for equality.
                double ticks = price / c.tick;
                ASSERT_NEAR(ticks, std::round(ticks), 1e-6) << "tick " << c.tick << " step " << i;
            }
            ASSERT_GT(quote.bid, 0) << "tick " << c.tick << " step " << i;
            ASSERT_LT(quote.bid, quote.ask) << "tick " << c.tick << " step " << i;
        }
    }
}

}  // namespace
}  // namespace tallyvox::sim
