// Decoding of stream envelopes into messages and of messages into broker events.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "core/dxtrade/protocol/messages.hpp"

using namespace tallyvox;
using namespace tallyvox::dxtrade;

namespace {

// Both halves of the decoding path meet here: the text is parsed and checked as an envelope, then
// the envelope is used up to build a typed message. The text must be a JSON object with a text
// "type"; envelopes that are refused are tested straight against from_json further down.
DxTradeMessage decode(const std::string& text) {
    auto envelope = WsEnvelope::from_json(Json::parse(text));
    EXPECT_TRUE(envelope.has_value()) << text;
    // into_message is called on an rvalue, so the envelope gives up its contents and is not read
    // again.
    return std::move(*envelope).into_message();
}

// Runs the whole path from wire text to events. The result is a list because one message can give
// none, one or several: a SUMMARY gives none, a TIME_AND_SALE one per listed trade.
std::vector<BrokerEvent> events_of(const std::string& text) { return decode(text).into_broker_events(); }

// For texts that must give exactly one event of type E. The checks are EXPECT, since gtest's
// ASSERT macros return void and cannot be used in a function that returns a value. E must be
// default-constructible for the empty case.
template <class E>
E only_event(const std::string& text) {
    auto events = events_of(text);
    EXPECT_EQ(events.size(), 1u) << text;
    // Emptiness is tested first so that events[0] is not read from an empty list.
    EXPECT_TRUE(!events.empty() && std::holds_alternative<E>(events[0])) << text;
    // With no event the caller gets a default E and its test carries on after the recorded
    // failure. With an event of another type std::get throws, which gtest reports as a failure of
    // that test.
    return events.empty() ? E{} : std::get<E>(events[0]);
}

// The current time, made by epoch_ms_to_iso. Tests take it before and after decoding and require
// createdAt to lie between the two. The comparison is made on text, so the bounds need the same
// format as the value under test.
std::string now_iso() {
    using namespace std::chrono;
    return epoch_ms_to_iso(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace

// Text comes out without its quotes and null as empty text, while lists and objects come out as
// compact JSON. Ids rely on this kind of conversion, since the stream sends them both as text and
// as numbers.
TEST(ValueToString, RendersEveryJsonKind) {
    struct Case {
        const char* json;
        const char* text;
    } cases[] = {
        {"null", ""},         {"\"DX1\"", "DX1"},      {"12345", "12345"},      {"-7", "-7"},
        {"1.5", "1.5"},       {"true", "true"},        {"[1,\"a\"]", "[1,\"a\"]"}, {"{\"b\":1}", "{\"b\":1}"},
        {"18446744073709551615", "18446744073709551615"},
    };
    // The last case, 18446744073709551615, is the largest unsigned 64-bit number. A signed 64-bit
    // integer cannot hold it and a double would round it, so it keeps its digits only if it is
    // handled as unsigned.
    for (const auto& c : cases) EXPECT_EQ(value_to_string(Json::parse(c.json)), c.text) << c.json;
}

// The return value says whether the JSON fits, and the out parameter receives the number or is
// emptied. Null and "NaN" in either spelling fit and mean no value. Text must be numeric from end
// to end: "-4e2" gives -400, while "1.5x" and empty text do not fit.
TEST(NanAsNone, AcceptsNumbersAndNumericTextOnly) {
    struct Case {
        const char* json;
        bool fits;
        std::optional<double> value;
    } cases[] = {
        {"null", true, std::nullopt},  {"2.5", true, 2.5},           {"3", true, 3.0},
        {"\"NaN\"", true, std::nullopt}, {"\"nan\"", true, std::nullopt}, {"\"1.25\"", true, 1.25},
        {"\"-4e2\"", true, -400.0},    {"\"abc\"", false, std::nullopt}, {"\"\"", false, std::nullopt},
        {"\"1.5x\"", false, std::nullopt}, {"true", false, std::nullopt}, {"[1]", false, std::nullopt},
        {"{}", false, std::nullopt},
    };
    for (const auto& c : cases) {
        // Starts with a value that no case expects, so the null and NaN cases pass only if the
        // call really clears it.
        std::optional<double> out = 99.0;
        EXPECT_EQ(deserialize_nan_as_none(Json::parse(c.json), out), c.fits) << c.json;
        // After a misfit the content of out is not checked, so callers should go by the return
        // value alone.
        if (c.fits) {
            EXPECT_EQ(out, c.value) << c.json;
        }
    }
}

// Every understood type with a body that fits and one that does not: a misfit is Unknown, never a
// partial message.
TEST(IntoMessage, FittingAndMisfittingBodies) {
    // The pairs show that strictness differs by type. A text "NaN" is accepted for an order's
    // quantity and a summary's dayHigh, but makes a quote's bid a misfit. Whole-number fields such
    // as version, date and ladder size refuse a fraction. Type names are matched with their case,
    // so "quote" is not understood.
    struct Case {
        const char* name;
        const char* envelope;
        // False means the message must decode to Unknown. An absent part is not always a misfit:
        // ACCOUNTS with an empty body is understood, while ACCOUNT_METRICS without allMetrics is
        // not. A MESSAGE needs at least one entry that qualifies as a rejection.
        bool understood;
    } cases[] = {
        {"accounts", R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":1},"availableAccounts":[{"id":"A"}]}})", true},
        {"accounts, empty body", R"({"type":"ACCOUNTS","body":{}})", true},
        {"accounts, id missing", R"({"type":"ACCOUNTS","body":{"availableAccounts":[{"accountCode":"A"}]}})", false},
        {"accounts, paperMoney text", R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":"A","paperMoney":"yes"}}})", false},
        {"accounts, body a list", R"({"type":"ACCOUNTS","body":[]})", false},
        {"switched", R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"A"}})", true},
        {"switched, id a number", R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":5}})", true},
        {"metrics", R"({"type":"ACCOUNT_METRICS","accountId":"A","body":{"allMetrics":{"equity":1}}})", true},
        {"metrics without allMetrics", R"({"type":"ACCOUNT_METRICS","body":{}})", false},
        {"metrics, equity text", R"({"type":"ACCOUNT_METRICS","body":{"allMetrics":{"equity":"1"}}})", false},
        {"orders", R"({"type":"ORDERS","body":[{"orderId":1,"quantity":"NaN"}]})", true},
        {"orders, body an object", R"({"type":"ORDERS","body":{"orderId":1}})", false},
        {"orders, version a fraction", R"({"type":"ORDERS","body":[{"version":1.5}]})", false},
        {"positions", R"({"type":"POSITIONS","body":[{"positionKey":{"instrumentId":7},"quantity":-5}]})", true},
        {"positions, quantity text", R"({"type":"POSITIONS","body":[{"quantity":"5"}]})", false},
        {"quote", R"({"type":"QUOTE","body":[{"symbol":"A","bid":1,"ask":2,"markPrice":1.5,"date":9}]})", true},
        {"quote, bid NaN text", R"({"type":"QUOTE","body":[{"symbol":"A","bid":"NaN"}]})", false},
        {"quote, date a fraction", R"({"type":"QUOTE","body":[{"symbol":"A","date":1.5}]})", false},
        {"quote, body absent", R"({"type":"QUOTE"})", false},
        {"trade", R"({"type":"TRADE","body":[{"symbol":"A","last":1,"volume":5,"time":3,"lastDirection":1}]})", true},
        {"trade, volume text", R"({"type":"TRADE","body":[{"symbol":"A","volume":"5"}]})", false},
        {"summary, NaN text", R"({"type":"SUMMARY","body":[{"symbol":"A","dayHigh":"NaN","prevDayClose":"1.5"}]})", true},
        {"summary, bad number text", R"({"type":"SUMMARY","body":[{"symbol":"A","dayLow":"low"}]})", false},
        {"destinations", R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{"destinationCodes":["V"]}})", true},
        {"destinations, code a number", R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{"destinationCodes":[1]}})", false},
        {"locate order, fields missing", R"({"type":"SHORT_LOCATE_ORDER","body":[{"orderId":1}]})", false},
        {"locate update", R"({"type":"SHORT_LOCATE_UPDATE","body":{"id":"L1"}})", true},
        {"locate quote", R"({"type":"SHORT_LOCATE_QUOTE","body":{"requestId":"L1"}})", true},
        {"locate status", R"({"type":"SHORT_LOCATE_STATUS","body":{"requestId":"L1"}})", true},
        {"locate request", R"({"type":"SHORT_LOCATE_REQUEST","body":{"requestId":"L1"}})", true},
        {"locate update without id", R"({"type":"SHORT_LOCATE_UPDATE","body":{"symbol":"A"}})", false},
        {"locate update, rate text", R"({"type":"SHORT_LOCATE_UPDATE","body":{"id":"L1","rate":"x"}})", false},
        {"instruments", R"({"type":"INSTRUMENTS","body":[{"id":5,"symbol":"A","additionalFields":{"K":"true"}}]})", true},
        {"instruments, field not text", R"({"type":"INSTRUMENTS","body":[{"additionalFields":{"K":true}}]})", false},
        {"routes", R"({"type":"CMEG_DEFAULT_BROKERAGE_ROUTING","body":{"defaultRoutes":{"A":{"STOCK":"R"}}}})", true},
        {"routes missing", R"({"type":"CMEG_DEFAULT_BROKERAGE_ROUTING","body":{}})", false},
        {"routes, route a number", R"({"type":"CMEG_DEFAULT_BROKERAGE_ROUTING","body":{"defaultRoutes":{"A":{"STOCK":1}}}})", false},
        {"settings", R"({"type":"USER_SETTINGS","body":{"settings":{"K":"V"}}})", true},
        {"settings missing", R"({"type":"USER_SETTINGS","body":{"other":{}}})", false},
        {"ladder", R"({"type":"LADDER","body":[{"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"},"bids":[{"price":1,"size":2,"marketMakerTOs":[{"exchangeCode":"X","size":2}]}],"asks":[]}]})", true},
        {"ladder, size a fraction", R"({"type":"LADDER","body":[{"orderBookSymbol":{},"bids":[{"price":1,"size":2.5,"marketMakerTOs":[]}],"asks":[]}]})", false},
        {"ladder, no orderBookSymbol", R"({"type":"LADDER","body":[{"bids":[],"asks":[]}]})", false},
        {"time and sale", R"({"type":"TIME_AND_SALE","body":[{"symbol":"A","list":[{"time":1,"price":2,"size":3}]}]})", true},
        {"time and sale, no list", R"({"type":"TIME_AND_SALE","body":[{"symbol":"A"}]})", false},
        {"message", R"({"type":"MESSAGE","body":[{"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","rejectReason":"r"}}]})", true},
        {"message, nothing qualifies", R"({"type":"MESSAGE","body":[{"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","rejectReason":""}}]})", false},
        {"message, body an object", R"({"type":"MESSAGE","body":{}})", false},
        {"lower-case type", R"({"type":"quote","body":[{"symbol":"A"}]})", false},
        {"unknown type", R"({"type":"NEWS","body":[]})", false},
    };
    for (const auto& c : cases) {
        auto m = decode(c.envelope);
        EXPECT_EQ(!m.is_unknown(), c.understood) << c.name;
        if (m.is_unknown()) {
            // A reference into m, so the checks on it have to come before m is moved from below.
            auto& u = std::get<message::Unknown>(m.value);
            auto envelope = Json::parse(c.envelope);
            // Unknown keeps the type as it was sent, for instance "quote" in lower case.
            EXPECT_EQ(u.type, envelope["type"]) << c.name;
            // The body is kept unchanged too. For the quote without a body, the expected value is
            // JSON null.
            EXPECT_EQ(u.body, envelope.value("body", Json())) << c.name;
            // This comes last because it uses up the message. A misfit gives no events, so nothing
            // half-read reaches the consumer.
            EXPECT_TRUE(std::move(m).into_broker_events().empty()) << c.name;
        }
    }
}

// The four texts are all valid JSON, so parsing succeeds and the refusal comes from from_json
// itself: a list, an object with no type, a type that is a number, and a bare string.
TEST(WsEnvelope, NeedsAnObjectWithTextType) {
    for (const char* text : {R"([])", R"({"body":{}})", R"({"type":5})", R"("QUOTE")"}) {
        EXPECT_FALSE(WsEnvelope::from_json(Json::parse(text)).has_value()) << text;
    }
}

// Account ids may arrive as numbers and leave as text, so 20077 becomes "20077" both in the
// current account and in the list. Without that, the two could not be matched against ids sent as
// text.
TEST(IntoBrokerEvents, AccountsAreNormalised) {
    auto e = only_event<events::Accounts>(
        R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":20077,"paperMoney":false},
            "availableAccounts":[{"id":"A","accountCode":"AC","paperMoney":true,"cashType":"MARGIN",
                                  "tradeAssetTypes":["STOCK"],"currency":"USD"},{"id":20077}]}})");
    // An ASSERT, because the next lines dereference the optional account.
    ASSERT_TRUE(e.current_account);
    EXPECT_EQ(e.current_account->id, "20077");
    // paperMoney is false here and not merely absent: an empty optional does not compare equal to
    // false.
    EXPECT_EQ(e.current_account->paperMoney, false);
    ASSERT_EQ(e.available_accounts.size(), 2u);
    // Compares the whole account, so a field that was dropped or put in the wrong place shows up
    // as well.
    EXPECT_EQ(e.available_accounts[0],
              (Account{"A", "AC", true, "MARGIN", std::vector<std::string>{"STOCK"}, "USD"}));
    EXPECT_EQ(e.available_accounts[1].id, "20077");
    // An empty body still gives an event; the absent current account is how the consumer learns
    // there is none.
    EXPECT_FALSE(only_event<events::Accounts>(R"({"type":"ACCOUNTS","body":{}})").current_account);
}

// A switch gives an event even when no usable id came with it, and the id is then empty text. The
// body's id wins over the envelope's, as "B" over "ENV". A boolean id or a body that is plain text
// counts as no id instead of making the message Unknown.
TEST(IntoBrokerEvents, AccountSwitchedTakesTextAndNumberIds) {
    struct Case {
        const char* envelope;
        const char* id;
    } cases[] = {
        {R"({"type":"ACCOUNT_SWITCHED"})", ""},
        {R"({"type":"ACCOUNT_SWITCHED","accountId":"ENV","body":{"accountId":"B"}})", "B"},
        {R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":5}})", "5"},
        {R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":27071}})", "27071"},
        {R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":true}})", ""},
        {R"({"type":"ACCOUNT_SWITCHED","body":"B"})", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(only_event<events::AccountSwitched>(c.envelope).account_id, c.id);
}

// The account of these events is taken from the envelope, not from the entries in the body. A
// numeric 12 becomes "12", and an envelope without an account gives empty text.
TEST(IntoBrokerEvents, MetricsPositionsAndInstrumentsCarryTheEnvelopeAccount) {
    auto m = only_event<events::AccountMetrics>(
        R"({"type":"ACCOUNT_METRICS","accountId":12,"body":{"allMetrics":{"equity":100.5,"openPl":null}}})");
    EXPECT_EQ(m.account_id, "12");
    EXPECT_EQ(m.metrics.equity, 100.5);
    // JSON null leaves the metric empty, which a consumer can tell apart from a real zero.
    EXPECT_FALSE(m.metrics.openPl);

    auto p = only_event<events::Positions>(
        R"({"type":"POSITIONS","body":[{"positionKey":{"instrumentId":7,"positionCode":"P"},"quantity":-5}]})");
    EXPECT_EQ(p.account_id, "");
    ASSERT_EQ(p.positions.size(), 1u);
    EXPECT_EQ(p.positions[0].positionKey->instrumentId, "7");
    // The position's own accountId stays empty when the JSON has none; the event's account_id is a
    // separate field.
    EXPECT_FALSE(p.positions[0].accountId);

    auto i = only_event<events::Instruments>(R"({"type":"INSTRUMENTS","body":[{"id":5,"symbol":"A"},{"symbol":"B"}]})");
    // The second instrument has no id and is kept all the same.
    ASSERT_EQ(i.instruments.size(), 2u);
    EXPECT_EQ(i.instruments[0].id, "5");
}

// An order leaves some fields out that can be derived from others. Each case sends a fragment of
// an order and checks the derived field, or checks that a value already present is not
// overwritten: a given account, side, instrument or transactionTime stays as sent.
TEST(IntoBrokerEvents, OrderFillIns) {
    struct Case {
        const char* name;
        const char* order;
        // Held as std::function so that lambdas checking different fields can share one table. In
        // the instruments case the object is written MSFT first and AAPL is expected, so "first"
        // means first in key order, not in the order sent.
        std::function<void(const Order&)> check;
    } cases[] = {
        {"account from envelope", R"({})", [](const Order& o) { EXPECT_EQ(o.account, "ENV"); }},
        {"own account kept", R"({"account":"OWN"})", [](const Order& o) { EXPECT_EQ(o.account, "OWN"); }},
        {"negative quantity sells", R"({"quantity":-100})", [](const Order& o) { EXPECT_EQ(o.side, Side::Sell); }},
        {"zero quantity buys", R"({"quantity":0})", [](const Order& o) { EXPECT_EQ(o.side, Side::Buy); }},
        {"side kept", R"({"quantity":-1,"side":"BUY"})", [](const Order& o) { EXPECT_EQ(o.side, Side::Buy); }},
        {"no quantity, no side", R"({"quantity":"NaN"})",
         [](const Order& o) {
             // The text "NaN" leaves the quantity empty, so there is no sign to read a side from.
             // A quantity of 0 does have one and counts as a buy.
             EXPECT_FALSE(o.side);
             EXPECT_FALSE(o.quantity);
         }},
        {"first instrument key", R"({"instruments":{"MSFT":{},"AAPL":{}}})",
         [](const Order& o) { EXPECT_EQ(o.instrument, "AAPL"); }},
        {"instruments a list", R"({"instruments":["MSFT"]})", [](const Order& o) { EXPECT_FALSE(o.instrument); }},
        {"instrument kept", R"({"instrument":"X","instruments":{"A":1}})",
         [](const Order& o) { EXPECT_EQ(o.instrument, "X"); }},
        {"tif from timeInForce", R"({"timeInForce":"GTC"})",
         [](const Order& o) {
             // The value is copied into tif and the source field keeps it too, so a consumer may
             // read either.
             EXPECT_EQ(o.tif, TimeInForce::Gtc);
             EXPECT_EQ(o.timeInForce, TimeInForce::Gtc);
         }},
        {"issue time from createdTime", R"({"createdTime":0})",
         [](const Order& o) { EXPECT_EQ(o.issueTime, "1970-01-01T00:00:00Z"); }},
        {"transaction time from modifiedTime", R"({"modifiedTime":1700000000000})",
         [](const Order& o) { EXPECT_EQ(o.transactionTime, "2023-11-14T22:13:20Z"); }},
        {"lastFillTime wins", R"({"modifiedTime":1700000000000,"lastFillTime":1000})",
         [](const Order& o) { EXPECT_EQ(o.transactionTime, "1970-01-01T00:00:01Z"); }},
        {"transaction time kept", R"({"transactionTime":"T","lastFillTime":1000})",
         [](const Order& o) { EXPECT_EQ(o.transactionTime, "T"); }},
        {"order id as number", R"({"orderId":12345,"orderChainId":9})",
         [](const Order& o) {
             // Ids sent as numbers become text, as account ids do.
             EXPECT_EQ(o.orderId, "12345");
             EXPECT_EQ(o.orderChainId, "9");
         }},
    };
    // Times are epoch milliseconds: 1700000000000 is 1700000000 seconds, or 2023-11-14T22:13:20Z.
    // A createdTime of 0 is taken as a real time in 1970. When both are sent, lastFillTime goes
    // before modifiedTime.
    for (const auto& c : cases) {
        // The explicit std::string starts the concatenation, because two C strings cannot be
        // joined with +.
        auto e = only_event<events::Orders>(std::string(R"({"type":"ORDERS","accountId":"ENV","body":[)") + c.order +
                                            "]}");
        EXPECT_EQ(e.account_id, "ENV");
        // An ASSERT, so that orders[0] below is not read from an empty list.
        ASSERT_EQ(e.orders.size(), 1u) << c.name;
        // The lambdas do not know which case they belong to; the trace adds the case name to any
        // failure inside them.
        SCOPED_TRACE(c.name);
        c.check(e.orders[0]);
    }
}

// Three entries give two events, because the one with only a bid has no symbol and is dropped. An
// entry with a symbol but no prices still gives an update with every other field empty.
TEST(IntoBrokerEvents, QuotesAndTradesBecomePriceUpdates) {
    auto events = events_of(
        R"({"type":"QUOTE","body":[{"symbol":"A","bid":1,"ask":2,"markPrice":1.5,"date":9},{"bid":3},{"symbol":"B"}]})");
    ASSERT_EQ(events.size(), 2u);
    // The quote's markPrice lands in the fourth field, the same one that a trade's last price
    // fills below.
    EXPECT_EQ(std::get<events::PriceUpdate>(events[0]).quote, (PriceQuote{"A", 1, 2, 1.5, 9, std::nullopt}));
    EXPECT_EQ(std::get<events::PriceUpdate>(events[1]).quote, (PriceQuote{"B", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));

    auto trade = only_event<events::PriceUpdate>(
        R"({"type":"TRADE","body":[{"symbol":"A","last":4.5,"volume":100,"quantity":7,"time":11,"lastDirection":1}]})");
    // The volume of 100 is carried over and the trade's quantity of 7 is not. Bid and ask stay
    // empty, so a consumer must not read their absence as a price of zero.
    EXPECT_EQ(trade.quote, (PriceQuote{"A", std::nullopt, std::nullopt, 4.5, 11, 100}));

    // A SUMMARY is understood as a message but gives no event.
    EXPECT_TRUE(events_of(R"({"type":"SUMMARY","body":[{"symbol":"A","dayHigh":5,"dayLow":"NaN"}]})").empty());
}

// The state decides the status and the offered quantity decides whether there is a quote. The
// fields common to the cases are in base, and every case adds its own offerQuantity and state.
TEST(IntoBrokerEvents, ShortLocateOrders) {
    const std::string base =
        R"("orderId":-42,"createdTime":1700000000000,"requestedQuantity":500,"filledQuantity":0,"expiresIn":1700000300000,
           "offerPrice":0.03,"fillPrice":0,"totalPrice":15,"accountId":"A","accountCode":"A","symbol":"GME","provider":"V")";
    struct Case {
        // LOCATE_OFFER_ACCEPTED and LOCATE_FILLED both end as Accepted, while CANCELLED is treated
        // like a state that is not known and ends as Pending.
        const char* extra;
        ShortLocateStatus status;
        bool quoted;
    } cases[] = {
        {R"("offerQuantity":500,"state":"LOCATE_OFFER_RECEIVED")", ShortLocateStatus::Quoted, true},
        {R"("offerQuantity":0,"state":"PRICE_INQUIRED")", ShortLocateStatus::Pending, false},
        {R"("offerQuantity":0,"state":"LOCATE_OFFER_ACCEPTED")", ShortLocateStatus::Accepted, false},
        {R"("offerQuantity":0,"state":"LOCATE_FILLED")", ShortLocateStatus::Accepted, false},
        {R"("offerQuantity":0,"state":"REJECTED")", ShortLocateStatus::Failed, false},
        {R"("offerQuantity":0,"state":"EXPIRED")", ShortLocateStatus::Expired, false},
        {R"("offerQuantity":0,"state":"CANCELLED")", ShortLocateStatus::Pending, false},
    };
    for (const auto& c : cases) {
        auto r = only_event<events::ShortLocateUpdate>(R"({"type":"SHORT_LOCATE_ORDER","body":[{)" + base + "," +
                                                       c.extra + "}]}")
                     .request;
        // The id is negative on purpose of the check: the sign must survive the change to text.
        EXPECT_EQ(r.id, "-42");
        EXPECT_EQ(r.symbol, "GME");
        EXPECT_EQ(r.destination, "V");
        EXPECT_EQ(r.requestedQuantity, 500);
        EXPECT_EQ(r.createdAt, "2023-11-14T22:13:20Z");
        EXPECT_EQ(r.status, c.status) << c.extra;
        EXPECT_EQ(r.quote.has_value(), c.quoted) << c.extra;
        if (r.quote) {
            // The quote takes offerQuantity, offerPrice and totalPrice as sent, here 500 shares at
            // 0.03 for 15. Despite its name, expiresIn is read as a point in time: 1700000300000
            // is 300 seconds after the creation time, hence 22:18:20.
            EXPECT_EQ(*r.quote, (ShortLocateQuote{500, 0.03, 15, "2023-11-14T22:18:20Z"}));
        }
    }
    // Two locates in one message give two updates, in order; no creation time means now.
    std::string before = now_iso();
    // The added text repeats keys that base already holds, and the later value wins. The first
    // locate so gets a createdTime of 0, and the second an orderId of 7 in place of -42.
    auto events = events_of(R"({"type":"SHORT_LOCATE_ORDER","body":[{)" + base +
                            R"(,"offerQuantity":1,"state":"X","createdTime":0,"expiresIn":0},{)" + base +
                            R"(,"orderId":7,"offerQuantity":0,"state":"X"}]})");
    std::string after = now_iso();
    ASSERT_EQ(events.size(), 2u);
    const auto& first = std::get<events::ShortLocateUpdate>(events[0]).request;
    EXPECT_GE(first.createdAt, before);
    EXPECT_LE(first.createdAt, after);
    // An expiry of 0 gives empty text and not a date in 1970. The quote is there although the
    // state is "X", because the offered quantity is 1.
    EXPECT_EQ(first.quote->expiresAt, "");
    EXPECT_EQ(std::get<events::ShortLocateUpdate>(events[1]).request.id, "7");
}

// Status words are matched whole and with their case. REJECTED_BY_USER is Declined while REJECTED
// is Failed, so matching by prefix would mix them up, and "offer" in lower case falls back to
// Pending like a word that is not known.
TEST(IntoBrokerEvents, ShortLocateUpdateStatusWords) {
    struct Case {
        const char* status;
        ShortLocateStatus expected;
    } cases[] = {
        {"PENDING", ShortLocateStatus::Pending},     {"SUBMITTED", ShortLocateStatus::Pending},
        {"PROCESSING", ShortLocateStatus::Pending},  {"QUOTED", ShortLocateStatus::Quoted},
        {"OFFER", ShortLocateStatus::Quoted},        {"AVAILABLE", ShortLocateStatus::Quoted},
        {"ACCEPTED", ShortLocateStatus::Accepted},   {"FILLED", ShortLocateStatus::Accepted},
        {"CONFIRMED", ShortLocateStatus::Accepted},  {"DECLINED", ShortLocateStatus::Declined},
        {"REJECTED_BY_USER", ShortLocateStatus::Declined}, {"EXPIRED", ShortLocateStatus::Expired},
        {"TIMEOUT", ShortLocateStatus::Expired},     {"FAILED", ShortLocateStatus::Failed},
        {"REJECTED", ShortLocateStatus::Failed},     {"ERROR", ShortLocateStatus::Failed},
        {"offer", ShortLocateStatus::Pending},       {"SOMETHING", ShortLocateStatus::Pending},
    };
    for (const auto& c : cases) {
        auto r = only_event<events::ShortLocateUpdate>(
                     std::string(R"({"type":"SHORT_LOCATE_STATUS","body":{"id":"L","status":")") + c.status + "\"}}")
                     .request;
        EXPECT_EQ(r.status, c.expected) << c.status;
    }
    // A missing status is Pending as well.
    EXPECT_EQ(only_event<events::ShortLocateUpdate>(R"({"type":"SHORT_LOCATE_STATUS","body":{"id":"L"}})").request.status,
              ShortLocateStatus::Pending);
}

// The locate messages name the same things in several ways. The four requests go from the barest
// body to one with every alternative filled in, to show which field wins and what stands in for a
// missing one.
TEST(IntoBrokerEvents, ShortLocateUpdateShapes) {
    std::string before = now_iso();
    auto r1 = only_event<events::ShortLocateUpdate>(
                  R"({"type":"SHORT_LOCATE_STATUS","body":{"requestId":"R1","status":"OFFER"}})")
                  .request;
    std::string after = now_iso();
    EXPECT_EQ(r1.id, "R1");
    EXPECT_EQ(r1.status, ShortLocateStatus::Quoted);
    // A status of Quoted does not promise a quote: with no quantity and no rate there is nothing
    // to build one from. Code that uses the quote has to test for it.
    EXPECT_FALSE(r1.quote);
    EXPECT_EQ(r1.symbol, "");
    EXPECT_EQ(r1.requestedQuantity, 0);
    // With no createdTime the moment of decoding is used.
    EXPECT_GE(r1.createdAt, before);
    EXPECT_LE(r1.createdAt, after);

    // A single quantity serves as both the requested and the available amount. The total cost is
    // missing and is worked out as 100 times 0.05, which is 5.
    auto r2 = only_event<events::ShortLocateUpdate>(
                  R"({"type":"SHORT_LOCATE_QUOTE","body":{"requestId":"R2","quantity":100,"rate":0.05,"createdTime":-1}})")
                  .request;
    EXPECT_EQ(r2.requestedQuantity, 100);
    ASSERT_TRUE(r2.quote);
    EXPECT_EQ(r2.quote->availableQuantity, 100);
    EXPECT_DOUBLE_EQ(r2.quote->ratePerShare, 0.05);
    EXPECT_DOUBLE_EQ(r2.quote->totalCost, 5.0);
    EXPECT_EQ(r2.quote->expiresAt, "");
    EXPECT_EQ(r2.createdAt, "");  // not a valid time

    // Where both forms are present the more specific one wins: id before requestId,
    // requestedQuantity 10 before quantity 20, ratePerShare 2 before rate 1. The given totalCost
    // of 3 is kept and not replaced by 8 times 2. Unlike in a SHORT_LOCATE_ORDER, a createdTime of
    // 0 is a real time here.
    auto r3 = only_event<events::ShortLocateUpdate>(
                  R"({"type":"SHORT_LOCATE_UPDATE","body":{"id":"I","requestId":"R","symbol":"S","destination":"D",
                      "requestedQuantity":10,"quantity":20,"availableQuantity":8,"rate":1,"ratePerShare":2,
                      "totalCost":3,"expirationTime":1000,"createdTime":0}})")
                  .request;
    EXPECT_EQ(r3, (ShortLocateRequest{"I", "S", 10, "D", ShortLocateStatus::Pending,
                                      ShortLocateQuote{8, 2, 3, "1970-01-01T00:00:01Z"}, "1970-01-01T00:00:00Z"}));
    // An available quantity alone is enough for a quote; rate and cost are then 0. An expiresAt
    // text is passed on as it is and goes before expirationTime.
    auto r4 = only_event<events::ShortLocateUpdate>(
                  R"({"type":"SHORT_LOCATE_UPDATE","body":{"id":"I","availableQuantity":4,"expiresAt":"E","expirationTime":1000}})")
                  .request;
    EXPECT_EQ(r4.quote, (ShortLocateQuote{4, 0, 0, "E"}));
}

TEST(IntoBrokerEvents, DestinationsRoutesAndSettings) {
    EXPECT_EQ(only_event<events::ShortLocateDestinations>(
                  R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{"destinationCodes":["V","W"]}})")
                  .destinations,
              (std::vector<std::string>{"V", "W"}));
    // A missing list of codes is read as an empty one, so the event still goes out.
    EXPECT_TRUE(only_event<events::ShortLocateDestinations>(R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{}})")
                    .destinations.empty());
    auto routes = only_event<events::DefaultRoutes>(
        R"({"type":"CMEG_DEFAULT_BROKERAGE_ROUTING","body":{"defaultRoutes":{"A":{"STOCK":"R1","ETF":"R2"},"B":{}}}})");
    EXPECT_EQ(routes.routes["A"]["STOCK"], "R1");
    // Account B has no routes of its own and is still kept in the map.
    EXPECT_EQ(routes.routes.size(), 2u);
    auto settings = only_event<events::UserSettings>(R"({"type":"USER_SETTINGS","body":{"settings":{"K":"V"}}})");
    EXPECT_EQ(settings.settings, (std::map<std::string, std::string>{{"K", "V"}}));
    // A setting that does not name a default stock route is passed on without adding an account.
    EXPECT_TRUE(settings.stock_route_accounts.empty());
}

TEST(IntoBrokerEvents, UserSettingsNameTheAccountsWithADefaultStockRoute) {
    // The account is whatever stands between "DEFAULT_ORDER_ROUTE_" and " STOCK", so "D 1" keeps
    // its inner space. The key ending in ETF does not count, nor does the one with no space before
    // STOCK. The route itself, such as SMART or ARCA, plays no part.
    auto settings = only_event<events::UserSettings>(R"({"type":"USER_SETTINGS","body":{"settings":{
        "DEFAULT_ORDER_ROUTE_ABC STOCK":"SMART","DEFAULT_ORDER_ROUTE_D 1 STOCK":"ARCA",
        "DEFAULT_ORDER_ROUTE_XYZ  STOCK":"SMART","DEFAULT_ORDER_ROUTE_XYZ ETF":"SMART","DEFAULT_ORDER_ROUTE_ STOCK":"R",
        "DEFAULT_ORDER_ROUTE_STOCK":"R","theme":"dark"}}})");
    // Two spaces name the account "XYZ ", which no account is; an empty account name is kept as given.
    EXPECT_EQ(settings.stock_route_accounts, (std::set<std::string>{"ABC", "D 1", "XYZ ", ""}));
}

// Of the three books only the first gives an event: the second has another modelFilter and the
// third has no symbol. Dropping them does not make the rest of the message Unknown.
TEST(IntoBrokerEvents, LadderKeepsOnlyOrderBooksWithSymbols) {
    auto events = events_of(R"({"type":"LADDER","body":[
        {"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"},
         "bids":[{"price":10.5,"size":300,"marketMakerTOs":[{"exchangeCode":"NSDQ","size":200},{"exchangeCode":"ARCA","size":100}]}],
         "asks":[{"price":10.6,"size":50,"marketMakerTOs":[]}]},
        {"orderBookSymbol":{"symbol":"A","modelFilter":"COMPOSITE_REGIONAL"},"bids":[],"asks":[]},
        {"orderBookSymbol":{"modelFilter":"ORDER"},"bids":[],"asks":[]}]})");
    ASSERT_EQ(events.size(), 1u);
    const auto& d = std::get<events::DepthUpdate>(events[0]);
    EXPECT_EQ(d.symbol, "A");
    ASSERT_EQ(d.bids.size(), 1u);
    // The exchanges stay in the order they were sent. Their sizes of 200 and 100 add up to the
    // level's 300 here.
    EXPECT_EQ(d.bids[0], (DepthLevel{10.5, 300, {{"NSDQ", 200}, {"ARCA", 100}}}));
    // A level without any exchange entries is kept, with an empty list.
    EXPECT_EQ(d.asks[0], (DepthLevel{10.6, 50, {}}));
}

// The nested lists are flattened into one event per trade, 2 for A and 1 for B, and every trade
// takes the symbol of the entry around it. A size may be a fraction here, unlike in a ladder.
TEST(IntoBrokerEvents, TimeAndSalesBecomeTrades) {
    auto events = events_of(R"({"type":"TIME_AND_SALE","body":[
        {"symbol":"A","list":[{"time":1,"price":2,"size":3.5,"exchangeCode":"X","type":"T"},{"time":4,"price":5,"size":6}]},
        {"symbol":"B","list":[{"time":7,"price":8,"size":9}]}]})");
    ASSERT_EQ(events.size(), 3u);
    const auto& first = std::get<events::Trade>(events[0]);
    EXPECT_EQ(first.symbol, "A");
    EXPECT_EQ(first.time_ms, 1);
    EXPECT_EQ(first.price, 2);
    EXPECT_EQ(first.size, 3.5);
    EXPECT_EQ(first.exchange, "X");
    // A missing exchangeCode gives empty text.
    EXPECT_EQ(std::get<events::Trade>(events[1]).exchange, "");
    EXPECT_EQ(std::get<events::Trade>(events[2]).symbol, "B");
}

// Two of the six entries qualify. The others have another status, another category, parameters
// that are text, or are not objects at all; they are skipped one by one and do not spoil the two
// good ones.
TEST(IntoBrokerEvents, OrderRejectionsFromTradeLog) {
    auto events = events_of(R"({"type":"MESSAGE","body":[
        {"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","rejectReason":"No BP","orderKey":"K1","orderCode":"C1","symbol":"A"}},
        {"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","rejectReason":"Halted","orderKey":5,"orderCode":"C2"}},
        {"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"FILLED","rejectReason":"x"}},
        {"messageCategory":"NOTICE","parametersTO":{"orderStatus":"REJECTED","rejectReason":"x"}},
        {"messageCategory":"TRADE_LOG","parametersTO":"REJECTED"},
        "text"]})");
    ASSERT_EQ(events.size(), 2u);
    const auto& a = std::get<events::OrderRejection>(events[0]);
    // The orderKey is preferred to the orderCode when it is text.
    EXPECT_EQ(a.order_code, "K1");
    EXPECT_EQ(a.symbol, "A");
    EXPECT_EQ(a.reason, "No BP");
    const auto& b = std::get<events::OrderRejection>(events[1]);
    // The numeric orderKey 5 is not turned into text as ids are elsewhere; the orderCode is used
    // in its place.
    EXPECT_EQ(b.order_code, "C2");
    EXPECT_EQ(b.symbol, "");
}
