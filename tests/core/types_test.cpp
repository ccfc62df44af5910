/*
 * Pins the exact JSON text of the trading records, the words used for order codes, the limits of
 * the JSON parser and the text of epoch times. Write cases fill a record and compare to_json_text
 * character by character. Read cases run text through parse_json, read_record and to_json_text, so
 * one expected string covers either the rewritten record or the error's display text. The full_
 * builders serve both the write cases and the round trips, so a change to one of them affects
 * both. The tests share no mutable state and can run in any order.
 */
#include "core/types.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "core/dxtrade/protocol/wire_fields.hpp"

namespace tallyvox {
namespace {

using dxtrade::wire::read_record;

// JSON has no number for NaN or infinity, so these check that such values are written as null.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The text is already written when the table is built; the test loop just compares it with the
// expected one.
struct WriteCase {
    const char* name;
    std::string written;
    const char* expected;
};

// Fills every member that is written. The members that are read but never written (instruments,
// createdTime, modifiedTime, lastFillTime) stay unset, because they would be lost in the round
// trip and make the comparison fail.
Order full_order() {
    Order o;
    o.account = "ACC-1";
    o.orderId = "9001";
    o.orderCode = "OC-1";
    o.version = 3;
    o.clientOrderId = "c-1";
    o.actionCode = "NEW";
    o.legCount = 1;
    o.type = OrderType::Limit;
    o.instrument = "AAPL";
    o.status = OrderStatus::Working;
    o.finalStatus = false;
    o.side = Side::Buy;
    o.tif = TimeInForce::Day;
    OrderLeg leg;
    leg.instrument = "AAPL";
    leg.positionEffect = "OPENING";
    leg.price = 187.25;
    leg.legRatio = 1;
    leg.quantity = 100;
    leg.filledQuantity = 40;
    leg.remainingQuantity = 60;
    leg.averagePrice = 187.2;
    // The legs are an optional list: absent legs are written as null, unlike a list that is
    // present.
    o.legs = std::vector<OrderLeg>{leg};
    o.issueTime = "2025-03-07T14:05:09Z";
    o.transactionTime = "2025-03-07T14:05:10Z";
    o.orderChainId = "77";
    o.quantity = 100;
    o.limitPrice = 187.25;
    o.averagePrice = 187.2;
    o.filledQuantity = 40;
    o.remainingQuantity = 60;
    o.rejectReason = "none";
    // tif and timeInForce are separate members with keys of their own. They get different values
    // here, Day and Gtc, so that mixing them up changes the text.
    o.timeInForce = TimeInForce::Gtc;
    return o;
}

// The figures fit together: a cost of -3000.5 over a quantity of -200 gives the cost basis of
// 15.0025. The negative quantity also checks that the sign is kept.
Position full_position() {
    Position p;
    p.uid = "u1";
    p.accountId = "ACC-1";
    p.positionKey = PositionKey{"7", "PC-7"};
    p.quantity = -200;
    p.cost = -3000.5;
    p.costBasis = 15.0025;
    p.openCost = -3000.5;
    p.marginRate = 0.25;
    p.time = 1700000000000;
    p.modifiedTime = 1700000000500;
    p.userLogin = "trader";
    // takeProfit and stopLoss hold arbitrary JSON. An object's keys come out sorted, so this one
    // is written with legs before price although it is parsed the other way round.
    p.takeProfit = Json::parse(R"({"price":14.5,"legs":[1,2]})");
    // A bare JSON string, not an object; it is written with its quotes, as "off".
    p.stopLoss = Json::parse(R"("off")");
    p.symbol = "XYZ";
    return p;
}

Instrument full_instrument() {
    Instrument i;
    i.id = "12";
    i.symbol = "AAPL";
    i.description = "Apple Inc.";
    i.type = "STOCK";
    i.subtype = "COMMON";
    i.currency = "USD";
    i.currencyPrecision = 2;
    i.precision = 4;
    i.pipsSize = 0.01;
    i.quantityIncrement = 1;
    // A zero that is set must be written as 0, not as null, which is kept for absent members.
    i.quantityPrecision = 0;
    i.priceIncrement = 0.0001;
    i.lotSize = 1;
    i.multiplier = 1;
    i.open = true;
    i.tradingHours = "09:30-16:00";
    i.additionalFields = std::map<std::string, std::string>{{"VELOCITY_EASY_TO_BORROW", "true"}};
    return i;
}

// The expected texts fix the order of the keys as well as their values, so adding, renaming or
// moving a written member means changing them here.
TEST(RecordJson, WritesEveryMemberInOrderWithNullForAbsent) {
    Account minimal_account;
    minimal_account.id = "A1";
    // Filled by position, so this line depends on the order in which Account declares its members.
    Account full_account{"A2", "CODE", true, "CASH", std::vector<std::string>{"STOCK", "OPTION"}, "USD"};

    AccountMetrics metrics;
    metrics.equity = 25000.5;
    // NaN and negative infinity are written as null, just like a member never set, so a reader of
    // the text cannot tell the two apart.
    metrics.openPl = kNaN;
    metrics.dayClosedPl = -kInf;
    // A whole number in a floating-point member keeps its fraction in the text: 100000.0.
    metrics.stockBuyingPower = 100000;

    // An absent positionKey must be written as null, not as an object with null members.
    Position keyless;
    keyless.quantity = 5;

    PriceQuote bid_only;
    bid_only.symbol = "MSFT";
    bid_only.bid = 410.5;

    ShortLocateRequest unquoted;
    unquoted.id = "L1";
    unquoted.symbol = "GME";
    unquoted.requestedQuantity = 500;
    unquoted.destination = "LOC";
    unquoted.status = ShortLocateStatus::Declined;
    unquoted.createdAt = "2025-03-07T14:05:09Z";
    // Copied so that the two requests differ in status and quote alone. The quote covers 400 of
    // the 500 requested, and 400 at 0.02 each makes the total of 8.0.
    ShortLocateRequest quoted = unquoted;
    quoted.status = ShortLocateStatus::Quoted;
    quoted.quote = ShortLocateQuote{400, 0.02, 8.0, "2025-03-07T14:10:00Z"};

    // Two members are set to values that cannot be written, so the text must equal that of an
    // order with nothing set.
    Order nan_order;
    nan_order.quantity = kNaN;
    nan_order.limitPrice = kInf;

    const WriteCase cases[] = {
        {"account minimal", to_json_text(minimal_account),
         R"({"id":"A1","accountCode":null,"paperMoney":null,"cashType":null,"tradeAssetTypes":null,"currency":null})"},
        {"account full", to_json_text(full_account),
         R"({"id":"A2","accountCode":"CODE","paperMoney":true,"cashType":"CASH","tradeAssetTypes":["STOCK","OPTION"],"currency":"USD"})"},
        {"metrics with non-finite values", to_json_text(metrics),
         R"({"availableFunds":null,"openPl":null,"equity":25000.5,"initialMargin":null,"maintenanceMargin":null,"netLiquidation":null,"cashWithoutLoan":null,"stockBuyingPower":100000.0,"settledFunds":null,"dayClosedPl":null,"dayNetPl":null,"dayOpenPl":null})"},
        {"order full", to_json_text(full_order()),
         R"({"account":"ACC-1","orderId":"9001","orderCode":"OC-1","version":3,"clientOrderId":"c-1","actionCode":"NEW","legCount":1,"type":"LIMIT","instrument":"AAPL","status":"WORKING","finalStatus":false,"side":"BUY","tif":"DAY","legs":[{"instrument":"AAPL","positionEffect":"OPENING","price":187.25,"legRatio":1.0,"quantity":100.0,"filledQuantity":40.0,"remainingQuantity":60.0,"averagePrice":187.2}],"issueTime":"2025-03-07T14:05:09Z","transactionTime":"2025-03-07T14:05:10Z","orderChainId":"77","quantity":100.0,"limitPrice":187.25,"averagePrice":187.2,"filledQuantity":40.0,"remainingQuantity":60.0,"rejectReason":"none","timeInForce":"GTC"})"},
        {"order with non-finite quantity and price", to_json_text(nan_order),
         R"({"account":null,"orderId":null,"orderCode":null,"version":null,"clientOrderId":null,"actionCode":null,"legCount":null,"type":null,"instrument":null,"status":null,"finalStatus":null,"side":null,"tif":null,"legs":null,"issueTime":null,"transactionTime":null,"orderChainId":null,"quantity":null,"limitPrice":null,"averagePrice":null,"filledQuantity":null,"remainingQuantity":null,"rejectReason":null,"timeInForce":null})"},
        {"position full", to_json_text(full_position()),
         R"({"uid":"u1","accountId":"ACC-1","positionKey":{"instrumentId":"7","positionCode":"PC-7"},"quantity":-200.0,"cost":-3000.5,"costBasis":15.0025,"openCost":-3000.5,"marginRate":0.25,"time":1700000000000,"modifiedTime":1700000000500,"userLogin":"trader","takeProfit":{"legs":[1,2],"price":14.5},"stopLoss":"off","symbol":"XYZ"})"},
        {"position without key", to_json_text(keyless),
         R"({"uid":null,"accountId":null,"positionKey":null,"quantity":5.0,"cost":null,"costBasis":null,"openCost":null,"marginRate":null,"time":null,"modifiedTime":null,"userLogin":null,"takeProfit":null,"stopLoss":null,"symbol":null})"},
        {"instrument full", to_json_text(full_instrument()),
         R"({"id":"12","symbol":"AAPL","description":"Apple Inc.","type":"STOCK","subtype":"COMMON","currency":"USD","currencyPrecision":2,"precision":4,"pipsSize":0.01,"quantityIncrement":1.0,"quantityPrecision":0,"priceIncrement":0.0001,"lotSize":1.0,"multiplier":1.0,"open":true,"tradingHours":"09:30-16:00","additionalFields":{"VELOCITY_EASY_TO_BORROW":"true"}})"},
        {"quote with only a bid", to_json_text(bid_only),
         R"({"symbol":"MSFT","bid":410.5,"ask":null,"last":null,"timestamp":null,"volume":null,"bidSize":null,"askSize":null,"lastSize":null,"delayed":null,"receivedMs":null})"},
        {"short locate without quote", to_json_text(unquoted),
         R"({"id":"L1","symbol":"GME","requestedQuantity":500,"destination":"LOC","status":"DECLINED","quote":null,"createdAt":"2025-03-07T14:05:09Z"})"},
        {"short locate with quote", to_json_text(quoted),
         R"({"id":"L1","symbol":"GME","requestedQuantity":500,"destination":"LOC","status":"QUOTED","quote":{"availableQuantity":400,"ratePerShare":0.02,"totalCost":8.0,"expiresAt":"2025-03-07T14:10:00Z"},"createdAt":"2025-03-07T14:05:09Z"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.written, c.expected) << c.name;
}

TEST(RecordJson, ShortLocateStatusTexts) {
    // Each status has two texts: the upper-case one that goes into the JSON, as in the short
    // locate cases above, and a capitalised name.
    const std::tuple<ShortLocateStatus, const char*, const char*> cases[] = {
        {ShortLocateStatus::Pending, "PENDING", "Pending"},    {ShortLocateStatus::Quoted, "QUOTED", "Quoted"},
        {ShortLocateStatus::Accepted, "ACCEPTED", "Accepted"}, {ShortLocateStatus::Declined, "DECLINED", "Declined"},
        {ShortLocateStatus::Expired, "EXPIRED", "Expired"},    {ShortLocateStatus::Failed, "FAILED", "Failed"},
    };
    for (const auto& [status, wire, name] : cases) {
        EXPECT_EQ(short_locate_status_wire(status), wire);
        EXPECT_EQ(short_locate_status_name(status), name);
    }
}

// Checks both directions for each pair, code to word and word to code. Callers name Code
// explicitly because it cannot be deduced from nested braces.
template <class Code>
void expect_page_words(std::initializer_list<std::pair<Code, const char*>> table) {
    for (const auto& [code, word] : table) {
        EXPECT_EQ(page_word(code), word);
        // The word has to come back as the known code, not as an "other" value that merely carries
        // the same word.
        EXPECT_EQ(from_page_word<Code>(word), Coded<Code>(code)) << word;
    }
}

TEST(OrderTerms, EachCodeHasOnePageWordAndAnyOtherWordIsKept) {
    using S = OrderStatus;
    // CANCELLED and CANCELED are two codes, not two spellings of one, so each is written back the
    // way it came.
    expect_page_words<S>({{S::Pending, "PENDING"}, {S::Working, "WORKING"}, {S::PartiallyFilled, "PARTIALLY_FILLED"},
                          {S::Filled, "FILLED"}, {S::Completed, "COMPLETED"}, {S::Cancelled, "CANCELLED"},
                          {S::Canceled, "CANCELED"}, {S::Rejected, "REJECTED"}, {S::Expired, "EXPIRED"}});
    using T = OrderType;
    expect_page_words<T>({{T::Market, "MARKET"}, {T::Limit, "LIMIT"}, {T::Stop, "STOP"}, {T::StopLimit, "STOP_LIMIT"},
                          {T::StopMarket, "STOP_MARKET"}});
    expect_page_words<Side>({{Side::Buy, "BUY"}, {Side::Sell, "SELL"}});
    using F = TimeInForce;
    expect_page_words<F>({{F::Day, "DAY"}, {F::Gtc, "GTC"}, {F::Ioc, "IOC"}, {F::Gtd, "GTD"}});

    // An unknown word, a known word in the wrong case and the empty text all become Other.
    // Matching is case-sensitive: "rejected" is not Rejected.
    for (const char* word : {"PENDING_CANCEL", "rejected", ""}) {
        auto other = from_page_word<OrderStatus>(word);
        EXPECT_EQ(other.code, OrderStatus::Other) << word;
        // The code alone would lose the text, so the Coded value has to keep the original word.
        EXPECT_EQ(page_word(other), word);
    }
}

TEST(OrderTerms, FinalStatuses) {
    using S = OrderStatus;
    // Both spellings of cancelled count as final; code that tests for just one of them would miss
    // the other.
    for (S s : {S::Filled, S::Completed, S::Cancelled, S::Canceled, S::Rejected, S::Expired}) {
        EXPECT_TRUE(is_final(s)) << page_word(s);
    }
    for (S s : {S::Pending, S::Working, S::PartiallyFilled}) EXPECT_FALSE(is_final(s)) << page_word(s);
    // An unknown word is not final, even one that sounds like it, so an order with such a status
    // still counts as open.
    EXPECT_FALSE(is_final(Coded<S>::other("DONE")));
}

TEST(RecordJson, OrderWordsAreWrittenAsTheServerSentThemKnownOrNot) {
    // Mixes words with a code and words without one: TRAILING_STOP and FOK have none and are read
    // as other, while the remaining three map to codes.
    auto order = read_record<Order>(*parse_json(
        R"({"type":"TRAILING_STOP","status":"CANCELED","side":"SELL","tif":"FOK","timeInForce":"GTD"})"));
    ASSERT_TRUE(order.ok()) << order.error().display();
    EXPECT_EQ(order->type, Coded<OrderType>::other("TRAILING_STOP"));
    EXPECT_EQ(order->status, OrderStatus::Canceled);
    EXPECT_EQ(order->side, Side::Sell);
    EXPECT_EQ(order->tif, Coded<TimeInForce>::other("FOK"));
    EXPECT_EQ(order->timeInForce, TimeInForce::Gtd);
    const std::string written = to_json_text(*order);
    // Looks for key and value together, so a right word under the wrong key does not pass. The
    // other members are null and are not checked here.
    for (const char* member : {R"("type":"TRAILING_STOP")", R"("status":"CANCELED")", R"("side":"SELL")",
                               R"("tif":"FOK")", R"("timeInForce":"GTD")"}) {
        EXPECT_NE(written.find(member), std::string::npos) << member << " in " << written;
    }
}

// Reads the text as one record of type T and writes it back, or answers the error's display text.
using ReadWrite = std::function<std::string(const std::string&)>;

// Hides the record type behind a function from text to text, so cases for different records fit
// into one table. Parsing and reading can each fail, and either error is returned as the result.
template <class T>
ReadWrite via() {
    return [](const std::string& text) -> std::string {
        auto json = parse_json(text);
        if (!json) return json.error().display();
        auto record = read_record<T>(*json);
        if (!record) return record.error().display();
        return to_json_text(*record);
    };
}

// The expected text is the record written back or an error message, depending on the table.
struct ReadCase {
    const char* name;
    ReadWrite read_write;
    const char* input;
    std::string expected;
};

// A leg with nothing set. It is the result of reading an empty object, and also of reading a leg
// whose numbers are all unusable.
constexpr const char* kEmptyLeg =
    R"({"instrument":null,"positionEffect":null,"price":null,"legRatio":null,"quantity":null,"filledQuantity":null,"remainingQuantity":null,"averagePrice":null})";

TEST(RecordJson, ReadsLenientFormsAndIgnoresUnknownKeys) {
    // Identifiers accept every kind of value and become text: 12345 gives "12345", false gives
    // "false", and an array becomes its JSON without spaces. Numbers of orders and legs behave
    // differently: whatever is not a number is dropped, so the text "5" gives null and not 5.
    // Integers are accepted for floating-point members, -3 being written as -3.0. An unknown key
    // such as surprise is skipped without an error.
    const ReadCase cases[] = {
        {"numeric order id becomes text", via<Order>(), R"({"orderId":12345,"orderChainId":-4})",
         R"({"account":null,"orderId":"12345","orderCode":null,"version":null,"clientOrderId":null,"actionCode":null,"legCount":null,"type":null,"instrument":null,"status":null,"finalStatus":null,"side":null,"tif":null,"legs":null,"issueTime":null,"transactionTime":null,"orderChainId":"-4","quantity":null,"limitPrice":null,"averagePrice":null,"filledQuantity":null,"remainingQuantity":null,"rejectReason":null,"timeInForce":null})"},
        {"quantity NaN text is absent, the rest reads", via<Order>(),
         R"({"quantity":"NaN","limitPrice":12,"instrument":"XYZ","status":"FILLED","version":2,"surprise":{"a":1}})",
         R"({"account":null,"orderId":null,"orderCode":null,"version":2,"clientOrderId":null,"actionCode":null,"legCount":null,"type":null,"instrument":"XYZ","status":"FILLED","finalStatus":null,"side":null,"tif":null,"legs":null,"issueTime":null,"transactionTime":null,"orderChainId":null,"quantity":null,"limitPrice":12.0,"averagePrice":null,"filledQuantity":null,"remainingQuantity":null,"rejectReason":null,"timeInForce":null})"},
        {"nan_as_none ignores every non-number", via<OrderLeg>(),
         R"({"price":true,"legRatio":[1],"quantity":{"v":1},"filledQuantity":null,"remainingQuantity":"5","averagePrice":"Infinity"})",
         kEmptyLeg},
        {"nan_as_none reads integers and floats", via<OrderLeg>(), R"({"price":-3,"quantity":2.5})",
         R"({"instrument":null,"positionEffect":null,"price":-3.0,"legRatio":null,"quantity":2.5,"filledQuantity":null,"remainingQuantity":null,"averagePrice":null})"},
        {"non-number identifiers become compact JSON", via<PositionKey>(), R"({"instrumentId":[1, {"a" : true}]})",
         R"({"instrumentId":"[1,{\"a\":true}]","positionCode":null})"},
        {"boolean identifier", via<PositionKey>(), R"({"instrumentId":false,"positionCode":"P"})",
         R"({"instrumentId":"false","positionCode":"P"})"},
        {"fractional identifier", via<Instrument>(), R"({"id":12.5})",
         R"({"id":"12.5","symbol":null,"description":null,"type":null,"subtype":null,"currency":null,"currencyPrecision":null,"precision":null,"pipsSize":null,"quantityIncrement":null,"quantityPrecision":null,"priceIncrement":null,"lotSize":null,"multiplier":null,"open":null,"tradingHours":null,"additionalFields":null})"},
        {"position key instrument id 7", via<Position>(), R"({"positionKey":{"instrumentId":7},"quantity":-10})",
         R"({"uid":null,"accountId":null,"positionKey":{"instrumentId":"7","positionCode":null},"quantity":-10.0,"cost":null,"costBasis":null,"openCost":null,"marginRate":null,"time":null,"modifiedTime":null,"userLogin":null,"takeProfit":null,"stopLoss":null,"symbol":null})"},
        {"null leaves members absent", via<AccountMetrics>(), R"({"equity":null,"openPl":-12})",
         R"({"availableFunds":null,"openPl":-12.0,"equity":null,"initialMargin":null,"maintenanceMargin":null,"netLiquidation":null,"cashWithoutLoan":null,"stockBuyingPower":null,"settledFunds":null,"dayClosedPl":null,"dayNetPl":null,"dayOpenPl":null})"},
        {"legs read as records", via<Order>(), R"({"legs":[{},{"price":"NaN"}]})",
         (std::string(R"({"account":null,"orderId":null,"orderCode":null,"version":null,"clientOrderId":null,"actionCode":null,"legCount":null,"type":null,"instrument":null,"status":null,"finalStatus":null,"side":null,"tif":null,"legs":[)") +
          kEmptyLeg + "," + kEmptyLeg +
          R"(],"issueTime":null,"transactionTime":null,"orderChainId":null,"quantity":null,"limitPrice":null,"averagePrice":null,"filledQuantity":null,"remainingQuantity":null,"rejectReason":null,"timeInForce":null})")},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read_write(c.input), c.expected) << c.name;
}

// Outside the lenient members, one value of the wrong kind fails the whole record. No partial
// record comes back: equity given as a string is an error even though openPl beside it is fine.
TEST(RecordJson, WrongKindFailsTheWholeRecordNamingTheKey) {
    // The key in the message is a full path, with list positions counted from zero, so legs[1] is
    // the second leg. The range cases lie just past or far past the limit: 2147483648 is one more
    // than a signed 32-bit integer holds, and 18446744073709551615 exceeds a signed 64-bit one.
    // Position and metrics refuse a string for a number, whereas an order's quantity drops it.
    // Members that are never written, such as createdTime, are checked as well.
    const ReadCase cases[] = {
        {"metrics equity as string", via<AccountMetrics>(), R"({"equity":"25000","openPl":1})",
         R"(JSON error: invalid type: string, expected a number at key "equity")"},
        {"order version as float", via<Order>(), R"({"version":1.5})",
         R"(JSON error: invalid type: floating-point number, expected an integer at key "version")"},
        {"order status as number", via<Order>(), R"({"status":4})",
         R"(JSON error: invalid type: integer, expected a string at key "status")"},
        {"order finalStatus as string", via<Order>(), R"({"finalStatus":"true"})",
         R"(JSON error: invalid type: string, expected a boolean at key "finalStatus")"},
        {"order createdTime beyond 64 bits", via<Order>(), R"({"createdTime":18446744073709551615})",
         R"(JSON error: integer out of range at key "createdTime")"},
        {"legs not an array", via<Order>(), R"({"legs":{}})",
         R"(JSON error: invalid type: object, expected an array at key "legs")"},
        {"second leg wrong kind", via<Order>(), R"({"legs":[{},{"instrument":5}]})",
         R"(JSON error: invalid type: integer, expected a string at key "legs[1].instrument")"},
        {"position key code as number", via<Position>(), R"({"positionKey":{"positionCode":3}})",
         R"(JSON error: invalid type: integer, expected a string at key "positionKey.positionCode")"},
        {"position quantity as string", via<Position>(), R"({"quantity":"5"})",
         R"(JSON error: invalid type: string, expected a number at key "quantity")"},
        {"instrument precision beyond 32 bits", via<Instrument>(), R"({"precision":2147483648})",
         R"(JSON error: integer out of range for a 32-bit integer at key "precision")"},
        {"instrument additional field not a string", via<Instrument>(),
         R"({"additionalFields":{"VISION_EASY_TO_BORROW":true}})",
         R"(JSON error: invalid type: boolean, expected a string at key "additionalFields.VISION_EASY_TO_BORROW")"},
        {"record not an object", via<Order>(), R"([1,2])", "JSON error: invalid type: array, expected order object"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read_write(c.input), c.expected) << c.name;
}

// Works because the builders avoid what writing loses: non-finite numbers, which turn into null,
// and the order members that are not written.
TEST(RecordJson, FullRecordsSurviveWriteThenRead) {
    auto order = read_record<Order>(*parse_json(to_json_text(full_order())));
    ASSERT_TRUE(order.ok()) << order.error().display();
    EXPECT_EQ(*order, full_order());

    auto position = read_record<Position>(*parse_json(to_json_text(full_position())));
    ASSERT_TRUE(position.ok()) << position.error().display();
    // Covers the nested key and the two free-form JSON members; the sorted keys of takeProfit do
    // not matter, since JSON objects compare by content.
    EXPECT_EQ(*position, full_position());

    auto instrument = read_record<Instrument>(*parse_json(to_json_text(full_instrument())));
    ASSERT_TRUE(instrument.ok()) << instrument.error().display();
    EXPECT_EQ(*instrument, full_instrument());
}

// These members take part in reading but are left out of the text, so an order that is written and
// read again no longer has them.
TEST(RecordJson, OrderReadsTheMembersThatAreNeverWritten) {
    auto order = read_record<Order>(
        *parse_json(R"({"instruments":[{"symbol":"A"}],"createdTime":1700000000000,"modifiedTime":1,"lastFillTime":null})"));
    ASSERT_TRUE(order.ok()) << order.error().display();
    // Kept as the JSON that arrived, without being read into Instrument records.
    EXPECT_EQ(order->instruments, Json::parse(R"([{"symbol":"A"}])"));
    EXPECT_EQ(order->createdTime, 1700000000000);
    EXPECT_EQ(order->modifiedTime, 1);
    // An explicit null is treated like a missing key and leaves the member absent.
    EXPECT_EQ(order->lastFillTime, std::nullopt);
    EXPECT_EQ(to_json_text(*order).find("createdTime"), std::string::npos);
}

// Builds valid nested objects around the number 1: two levels give {"a":{"a":1}}. Every opening
// brace is matched, so depth is the sole reason for a refusal.
std::string nested_objects(int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += R"({"a":)";
    return text + "1" + std::string(static_cast<size_t>(levels), '}');
}

// The message names the repeated key but not where it sits in the text.
TEST(ParseJson, RefusesDuplicateKeysAndDeepNesting) {
    struct Case {
        std::string input;
        std::optional<std::string> error;  // none: parses
    };
    // A key may appear once per object, not once per document: {"k":{"k":1}} is fine, and "a" and
    // "A" are different keys. Repeating a key with an equal value is still refused. Nesting of 512
    // levels passes and 513 fails, for arrays and objects alike. The 200000 unclosed brackets
    // report the depth and not the missing ends, so the limit takes effect before the end of the
    // text is reached.
    const Case cases[] = {
        {R"({"a":1,"a":2})", R"(JSON error: duplicate key "a")"},
        {R"({"x":{"b":1,"c":2,"b":3}})", R"(JSON error: duplicate key "b")"},
        {R"([{"k":1},{"k":2,"k":2}])", R"(JSON error: duplicate key "k")"},
        {R"({"k":{"k":1},"j":{"k":2}})", std::nullopt},
        {R"([{"k":1},{"k":2}])", std::nullopt},
        {R"({"a":{"b":1},"b":{"a":1}})", std::nullopt},
        {R"({"a":1,"A":2})", std::nullopt},
        {std::string(512, '[') + std::string(512, ']'), std::nullopt},
        {std::string(513, '[') + std::string(513, ']'), "JSON error: nesting deeper than 512 levels"},
        {std::string(200000, '['), "JSON error: nesting deeper than 512 levels"},
        {nested_objects(600), "JSON error: nesting deeper than 512 levels"},
    };
    for (const auto& c : cases) {
        auto r = parse_json(c.input);
        if (c.error) {
            // The input is cut to 40 characters to keep the longest cases from flooding the
            // failure message.
            ASSERT_FALSE(r.ok()) << c.input.substr(0, 40);
            EXPECT_EQ(r.error().kind(), ErrorKind::JsonError);
            EXPECT_EQ(r.error().display(), *c.error) << c.input.substr(0, 40);
        } else {
            // The streamed message is evaluated only if the check fails, so error() is not called
            // on a successful result.
            EXPECT_TRUE(r.ok()) << c.input.substr(0, 40) << ": " << r.error().display();
        }
    }
}

TEST(ParseJson, MalformedTextIsAJsonError) {
    // Covers empty and cut-off text, a missing value, a trailing comma, a byte that is not valid
    // UTF-8 and an incomplete literal.
    for (const char* input : {"", "{", R"({"a":})", "[1,]", "{\"a\":\"\xff\"}", "nul"}) {
        auto r = parse_json(input);
        ASSERT_FALSE(r.ok()) << input;
        EXPECT_EQ(r.error().kind(), ErrorKind::JsonError) << input;
        // Just the prefix is compared, which leaves the wording of the syntax error itself open.
        EXPECT_TRUE(r.error().display().starts_with("JSON error: ")) << input;
    }
}

TEST(EpochMsToIso, FormatsUtcSecondsAndRefusesWhatItCannotRepresent) {
    // Milliseconds are cut off, not rounded: 1999 gives second 1. Before 1970 only whole seconds
    // have a text, so -1000 gives 23:59:59 but -1 and -1500 give the empty text. Years from 0 to
    // 9999 have four digits and no sign; one millisecond after the end of 9999 the text starts
    // with +10000, and the year before 0 is -0001. Text order therefore stops matching time order
    // outside those years.
    const std::pair<int64_t, const char*> cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {1999, "1970-01-01T00:00:01Z"},
        {-1000, "1969-12-31T23:59:59Z"},
        {-1, ""},
        {-1500, ""},
        {-86400000, "1969-12-31T00:00:00Z"},
        {951782400000, "2000-02-29T00:00:00Z"},
        {1741356309042, "2025-03-07T14:05:09Z"},
        {253402300799999, "9999-12-31T23:59:59Z"},
        {253402300800000, "+10000-01-01T00:00:00Z"},
        {-62167219200000, "0000-01-01T00:00:00Z"},
        {-62167219201000, "-0001-12-31T23:59:59Z"},
        {std::numeric_limits<int64_t>::max(), ""},
        {std::numeric_limits<int64_t>::min(), ""},
    };
    // A time that cannot be shown gives an empty text, not an error, so callers have to check for
    // it.
    for (const auto& [ms, expected] : cases) EXPECT_EQ(epoch_ms_to_iso(ms), expected) << ms;
}

// The calendar library's years stop at +-32767; the texts go on to the ends of the range.
TEST(EpochMsToIso, CoversYearsBeyondTheCalendarLibrarysRange) {
    // The second and third cases lie beyond year 32767 on either side of zero. The others mark the
    // exact ends: 8210298412799999 is the last millisecond with a text and the next one gives the
    // empty text. At the lower end the step is a whole second, 1000 less, so the refusal comes
    // from the range and not from the rule on negative fractions.
    const std::pair<int64_t, const char*> cases[] = {
        {4102444800000, "2100-01-01T00:00:00Z"},
        {1034058124800000, "+34737-12-31T08:00:00Z"},
        {-1009613289600000, "-30024-08-18T00:00:00Z"},
        {8210298412799999, "+262143-12-31T23:59:59Z"},
        {8210298412800000, ""},
        {-8334632851200000, "-262144-01-01T00:00:00Z"},
        {-8334632851201000, ""},
    };
    for (const auto& [ms, expected] : cases) EXPECT_EQ(epoch_ms_to_iso(ms), expected) << ms;
}

}  // namespace
}  // namespace tallyvox
