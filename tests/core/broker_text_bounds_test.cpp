// Bounds on what a broker hands the program: texts cut, lists cut with a line on standard error.
#include <gtest/gtest.h>

#include "core/broker_text_bounds.hpp"
#include "core/utf8.hpp"

namespace tallyvox {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Sizes are in bytes, and the cases lie below, at and far above the bound, plus one where the
// bound splits a character.
TEST(BoundText, CutsLongTextsAtACharacterBoundary) {
    struct Case {
        const char* name;
        std::string text;
        size_t kept;
    };
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    const Case cases[] = {
        {"short", "AAPL", 4},
        {"at the bound", std::string(kMaxBrokerText, 'A'), kMaxBrokerText},
        {"40 MiB", std::string(40u << 20, 'A'), kMaxBrokerText},
        // The bound falls inside the euro sign: the whole sign goes.
        {"inside a character", std::string(kMaxBrokerText - 1, 'A') + euro + "tail", kMaxBrokerText - 1},
    };
    for (const Case& k : cases) {
        std::string text = k.text;
        // bound_text shortens its argument in place and returns whether it cut anything. "AAPL"
        // keeps 4 of 4 bytes, so false is expected; the 40 MiB text loses bytes, so true.
        EXPECT_EQ(bound_text(text), k.kept != k.text.size()) << k.name;
        EXPECT_EQ(text.size(), k.kept) << k.name;
        // In the last case, keeping the full kMaxBrokerText bytes would leave one of the euro
        // sign's three bytes, which is not valid UTF-8.
        EXPECT_TRUE(is_valid_utf8(text)) << k.name;
    }
}

// The account, the order's own texts and the texts inside its legs are each made too long, so a
// field left out of the bounding shows up here.
TEST(BoundBrokerEvent, CutsEveryTextAnOrderCarries) {
    Order o;
    o.orderId = std::string(1000, '1');
    o.instrument = std::string(40u << 20, 'X');
    o.rejectReason = std::string(5000, 'r');
    OrderLeg leg;
    leg.instrument = std::string(300, 'L');
    // Too many legs, each with too long a text: the list and the parts it keeps must both be cut.
    o.legs = std::vector<OrderLeg>(1000, leg);
    BrokerEvent event = events::Orders{std::string(600, 'A'), {o}};
    bound_broker_event(event);
    const auto& orders = std::get<events::Orders>(event);
    EXPECT_EQ(orders.account_id.size(), kMaxBrokerText);
    ASSERT_EQ(orders.orders.size(), 1u);
    EXPECT_EQ(orders.orders[0].orderId->size(), kMaxBrokerText);
    EXPECT_EQ(orders.orders[0].instrument->size(), kMaxBrokerText);
    EXPECT_EQ(orders.orders[0].rejectReason->size(), kMaxBrokerText);
    ASSERT_EQ(orders.orders[0].legs->size(), kMaxListedParts);
    EXPECT_EQ(orders.orders[0].legs->front().instrument->size(), kMaxBrokerText);
    // Bounding single fields is not enough for storage; the whole order as JSON must stay below 64
    // KiB, or 65536 bytes.
    EXPECT_LT(to_json_text(orders.orders[0]).size(), 64u * 1024);  // what orders.db stores per row
}

TEST(BoundBrokerEvent, CutsAnOrderListPastTheBoundWithALine) {
    // Five over the bound. The message expected below spells out 100005 and 100000, so it has to
    // change along with kMaxOrders.
    std::vector<Order> many(kMaxOrders + 5);
    BrokerEvent event = events::Orders{"ACC1", std::move(many)};
    // Capturing must begin before the call that writes. GetCapturedStderr ends it, so the second
    // half starts a new capture.
    CaptureStderr();
    bound_broker_event(event);
    const std::string lines = GetCapturedStderr();
    EXPECT_EQ(std::get<events::Orders>(event).orders.size(), kMaxOrders);
    EXPECT_EQ(lines, "[state] an ORDERS message carried 100005 orders; only the first 100000 are kept\n");

    // A list within the bound passes unchanged and without a line on standard error.
    BrokerEvent fine = events::Orders{"ACC1", std::vector<Order>(3)};
    CaptureStderr();
    bound_broker_event(fine);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(std::get<events::Orders>(fine).orders.size(), 3u);
}

TEST(BoundBrokerEvent, CutsQuotesInstrumentsAndRejections) {
    PriceQuote long_symbol;
    long_symbol.symbol = std::string(1000, 'Q');
    BrokerEvent quote = events::PriceUpdate{long_symbol};
    bound_broker_event(quote);
    EXPECT_EQ(std::get<events::PriceUpdate>(quote).quote.symbol.size(), kMaxBrokerText);

    Instrument i;
    i.symbol = std::string(1000, 'S');
    // additionalFields is optional and must be given a map before the loop writes to it.
    i.additionalFields.emplace();
    for (int n = 0; n < 1000; ++n) (*i.additionalFields)[std::to_string(n)] = std::string(1000, 'v');
    BrokerEvent instruments = events::Instruments{{i}};
    bound_broker_event(instruments);
    const Instrument& kept = std::get<events::Instruments>(instruments).instruments[0];
    EXPECT_EQ(kept.symbol->size(), kMaxBrokerText);
    ASSERT_EQ(kept.additionalFields->size(), kMaxListedParts);
    // Every value starts out equally long, so it does not matter which entries survive the cut.
    EXPECT_EQ(kept.additionalFields->begin()->second.size(), kMaxBrokerText);

    BrokerEvent rejection = events::OrderRejection{"C1", "AAPL", std::string(10000, 'w')};
    bound_broker_event(rejection);
    EXPECT_EQ(std::get<events::OrderRejection>(rejection).reason.size(), kMaxBrokerText);
}

}  // namespace
}  // namespace tallyvox
