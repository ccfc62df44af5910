// The page's JSON of a state that holds every kind of record, pinned whole: the writers must
// keep every key, its order and every value's form exactly.
#include <gtest/gtest.h>

#include <limits>

#include "core/state.hpp"

namespace tallyvox {
namespace {

// The values go in by position, so they follow the order in which Account declares its members.
Account full_account() {
    return Account{"ACC-1", "CODE-1", true, "MARGIN", std::vector<std::string>{"STOCK", "OPTION"}, "USD"};
}

// Picks values for the different ways a number can be written: 0.0 and -0.0 keep their sign and
// decimal point, 1e16 and 1.5e-7 go out with an exponent, and dayOpenPl is left unset so that it
// must come out as null.
AccountMetrics full_metrics() {
    AccountMetrics m;
    m.availableFunds = 98765.43;
    m.openPl = -123.45;
    m.equity = 100234.56;
    m.initialMargin = 0.0;
    m.maintenanceMargin = -0.0;
    m.netLiquidation = 1e16;
    m.cashWithoutLoan = 1.5e-7;
    m.stockBuyingPower = 400938.24;
    // JSON has no notation for NaN or infinity, so settledFunds here and dayNetPl below must both
    // be written as null.
    m.settledFunds = std::numeric_limits<double>::quiet_NaN();
    m.dayClosedPl = 512.5;
    m.dayNetPl = std::numeric_limits<double>::infinity();
    return m;
}

Order full_order() {
    Order o;
    o.account = "ACC-1";
    o.orderId = "9001";
    o.orderCode = "OC-\"1\"";
    // This is 2^53 + 1, the first whole number a double cannot hold; a writer that went through
    // double would print 9007199254740992.
    o.version = 9007199254740993;
    o.clientOrderId = "c\n1";
    o.actionCode = "NEW";
    o.legCount = -1;
    o.type = OrderType::StopLimit;
    o.instrument = "AAPL";
    o.status = OrderStatus::PartiallyFilled;
    o.finalStatus = true;
    o.side = Side::Sell;
    // tif and timeInForce are separate keys; GTC here and DAY below differ so that a mix-up of the
    // two would show.
    o.tif = TimeInForce::Gtc;
    OrderLeg leg;
    leg.instrument = "AAPL";
    leg.positionEffect = "CLOSING";
    leg.price = 187.25;
    leg.legRatio = 1;
    leg.filledQuantity = 40;
    leg.averagePrice = std::numeric_limits<double>::quiet_NaN();
    // The second leg has no member set, which pins that a leg still writes all eight of its keys,
    // each as null.
    o.legs = std::vector<OrderLeg>{leg, OrderLeg{}};
    o.issueTime = "2025-03-07T14:05:09Z";
    o.transactionTime = "2025-03-07T14:05:10Z";
    o.orderChainId = "77";
    o.quantity = 100;
    o.limitPrice = 187.25;
    o.averagePrice = 187.2;
    o.filledQuantity = 40;
    o.remainingQuantity = 60;
    o.rejectReason = "Caf\xc3\xa9 \xff closed\x01";
    o.timeInForce = TimeInForce::Day;
    // instruments and createdTime are filled although the expected text has no key for them: the
    // test fails if the order writer starts to send either.
    o.instruments = Json::parse(R"([{"symbol":"AAPL"}])");
    o.createdTime = 1700000000000;
    return o;
}

Position full_position() {
    Position p;
    p.uid = "u1";
    p.accountId = "ACC-1";
    p.positionKey = PositionKey{"7", "PC-7"};
    // A short position whose figures agree: -3000.5 / -200 = 15.0025, the costBasis below.
    p.quantity = -200;
    p.cost = -3000.5;
    p.costBasis = 15.0025;
    p.openCost = -3000.5;
    p.marginRate = 0.25;
    p.time = 1700000000000;
    p.modifiedTime = std::numeric_limits<int64_t>::min();
    p.userLogin = "trader";
    p.takeProfit = Json::parse(R"({"price":14.5,"legs":[1,2],"note":"\u00e9"})");
    p.stopLoss = Json::parse("null");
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
    i.precision = std::numeric_limits<int32_t>::min();
    i.pipsSize = 0.01;
    i.quantityIncrement = 1;
    i.quantityPrecision = 0;
    i.priceIncrement = 0.0001;
    i.lotSize = 100;
    i.multiplier = 1;
    i.open = false;
    i.tradingHours = "09:30-16:00";
    // The map sorts its keys, so the VELOCITY key is written before the VISION key whatever the
    // order here.
    i.additionalFields =
        std::map<std::string, std::string>{{"VISION_EASY_TO_BORROW", "false"}, {"VELOCITY_EASY_TO_BORROW", "true"}};
    return i;
}

// Only id, status and quote vary; symbol, quantity, destination and time are fixed, so the six
// entries in the expected text differ just where a case does.
ShortLocateRequest locate(std::string id, ShortLocateStatus status, std::optional<ShortLocateQuote> quote) {
    return ShortLocateRequest{std::move(id), "GME", 500, "LOC", status, std::move(quote), "2025-03-07T14:05:09Z"};
}

// Feeds the records through apply, so the account rules run too. The accounts event has to come
// first: it makes ACC-1 current, and orders or positions that arrive with no current account are
// held back instead of shown. Instruments, positions and orders each get a filled record and a
// default one, to pin both the values and the nulls.
AppState full_state() {
    AppState s;
    s.apply(events::Accounts{full_account(), {full_account(), Account{"ACC-2", {}, {}, {}, {}, {}}}});
    s.apply(events::AccountMetrics{"ACC-1", full_metrics()});
    s.apply(events::Instruments{{full_instrument(), Instrument{}}});
    s.apply(events::Positions{"ACC-1", {full_position(), Position{}}});
    s.apply(events::Orders{"ACC-1", {full_order(), Order{}}});
    s.apply(events::PriceUpdate{PriceQuote{"AAPL", 187.2, 187.3, std::nullopt, 1741356309042, 1000000}});
    s.apply(events::ShortLocateUpdate{locate("L1", ShortLocateStatus::Pending, std::nullopt)});
    // The one request with a quote; its numbers agree, 400 * 0.02 = 8.0. The others carry none and
    // write quote as null.
    s.apply(events::ShortLocateUpdate{
        locate("L2", ShortLocateStatus::Quoted, ShortLocateQuote{400, 0.02, 8.0, "2025-03-07T14:10:00Z"})});
    s.apply(events::ShortLocateUpdate{locate("L3", ShortLocateStatus::Accepted, std::nullopt)});
    s.apply(events::ShortLocateUpdate{locate("L4", ShortLocateStatus::Declined, std::nullopt)});
    s.apply(events::ShortLocateUpdate{locate("L5", ShortLocateStatus::Expired, std::nullopt)});
    s.apply(events::ShortLocateUpdate{locate("L6", ShortLocateStatus::Failed, std::nullopt)});
    // The venue sizes add up to the level, 200 + 100 = 300. The quote mark in the second venue
    // name must be escaped, and the ask without venues must write [] rather than leave the key
    // out.
    s.apply(events::DepthUpdate{"AAPL", {{187.2, 300, {{"NSDQ", 200}, {"A\"RCA", 100}}}}, {{187.3, 100, {}}}});
    s.apply(events::Trade{"AAPL", 187.3, 50, 1741356309042, "NSDQ"});
    // Trades come out newest first, so this one leads AAPL's tape. Its price lies between bid
    // 187.2 and ask 187.3, hence its at is "between", while the 187.3 above equals the ask; MSFT
    // below has no quote, so its at is null. An empty exchange stays an empty string.
    s.apply(events::Trade{"AAPL", 187.25, 0.5, 1741356309043, ""});
    s.apply(events::Trade{"MSFT", 410, 1, 1741356309044, "ARCA"});
    s.connected = true;
    s.status = "Connected";
    return s;
}

// The pieces join into one line of text. Escapes such as \xC3 mean nothing inside a raw string, so
// the bytes of é and U+FFFD sit in ordinary literals between the raw ones. Keep those split,
// because a hex escape takes in any hex digits that follow it.
constexpr const char* kFullStateJson =
    R"({"current_account":{"id":"ACC-1","accountCode":"CODE-1","paperMoney":true,"cashType":"MARGIN","tradeAssetTypes":["STOCK","OPTION"],"currency":"USD"},)"
    R"("accounts":[{"id":"ACC-1","accountCode":"CODE-1","paperMoney":true,"cashType":"MARGIN","tradeAssetTypes":["STOCK","OPTION"],"currency":"USD"},)"
    R"({"id":"ACC-2","accountCode":null,"paperMoney":null,"cashType":null,"tradeAssetTypes":null,"currency":null}],)"
    R"("metrics":{"availableFunds":98765.43,"openPl":-123.45,"equity":100234.56,"initialMargin":0.0,"maintenanceMargin":-0.0,"netLiquidation":1e16,"cashWithoutLoan":1.5e-7,"stockBuyingPower":400938.24,"settledFunds":null,"dayClosedPl":512.5,"dayNetPl":null,"dayOpenPl":null},)"
    R"("positions":[{"uid":"u1","accountId":"ACC-1","positionKey":{"instrumentId":"7","positionCode":"PC-7"},"quantity":-200.0,"cost":-3000.5,"costBasis":15.0025,"openCost":-3000.5,"marginRate":0.25,"time":1700000000000,"modifiedTime":-9223372036854775808,"userLogin":"trader","takeProfit":{"legs":[1,2],"note":")" "\xC3" "\xA9" R"(","price":14.5},"stopLoss":null,"symbol":"XYZ"},)"
    R"({"uid":null,"accountId":null,"positionKey":null,"quantity":null,"cost":null,"costBasis":null,"openCost":null,"marginRate":null,"time":null,"modifiedTime":null,"userLogin":null,"takeProfit":null,"stopLoss":null,"symbol":null}],)"
    R"("orders":[{"account":"ACC-1","orderId":"9001","orderCode":"OC-\"1\"","version":9007199254740993,"clientOrderId":"c\n1","actionCode":"NEW","legCount":-1,"type":"STOP_LIMIT","instrument":"AAPL","status":"PARTIALLY_FILLED","finalStatus":true,"side":"SELL","tif":"GTC","legs":[{"instrument":"AAPL","positionEffect":"CLOSING","price":187.25,"legRatio":1.0,"quantity":null,"filledQuantity":40.0,"remainingQuantity":null,"averagePrice":null},)"
    R"({"instrument":null,"positionEffect":null,"price":null,"legRatio":null,"quantity":null,"filledQuantity":null,"remainingQuantity":null,"averagePrice":null}],"issueTime":"2025-03-07T14:05:09Z","transactionTime":"2025-03-07T14:05:10Z","orderChainId":"77","quantity":100.0,"limitPrice":187.25,"averagePrice":187.2,"filledQuantity":40.0,"remainingQuantity":60.0,"rejectReason":"Caf)" "\xC3" "\xA9" R"( )" "\xEF" "\xBF" "\xBD" R"( closed\u0001","timeInForce":"DAY"},)"
    R"({"account":null,"orderId":null,"orderCode":null,"version":null,"clientOrderId":null,"actionCode":null,"legCount":null,"type":null,"instrument":null,"status":null,"finalStatus":null,"side":null,"tif":null,"legs":null,"issueTime":null,"transactionTime":null,"orderChainId":null,"quantity":null,"limitPrice":null,"averagePrice":null,"filledQuantity":null,"remainingQuantity":null,"rejectReason":null,"timeInForce":null}],)"
    R"("instruments":[{"id":"12","symbol":"AAPL","description":"Apple Inc.","type":"STOCK","subtype":"COMMON","currency":"USD","currencyPrecision":2,"precision":-2147483648,"pipsSize":0.01,"quantityIncrement":1.0,"quantityPrecision":0,"priceIncrement":0.0001,"lotSize":100.0,"multiplier":1.0,"open":false,"tradingHours":"09:30-16:00","additionalFields":{"VELOCITY_EASY_TO_BORROW":"true","VISION_EASY_TO_BORROW":"false"}},)"
    R"({"id":null,"symbol":null,"description":null,"type":null,"subtype":null,"currency":null,"currencyPrecision":null,"precision":null,"pipsSize":null,"quantityIncrement":null,"quantityPrecision":null,"priceIncrement":null,"lotSize":null,"multiplier":null,"open":null,"tradingHours":null,"additionalFields":null}],)"
    R"("prices":{"AAPL":{"symbol":"AAPL","bid":187.2,"ask":187.3,"last":null,"timestamp":1741356309042,"volume":1000000,"bidSize":null,"askSize":null,"lastSize":null,"delayed":null,"receivedMs":null}},)"
    R"("connected":true,"status":"Connected",)"
    R"("short_locate_requests":[{"id":"L1","symbol":"GME","requestedQuantity":500,"destination":"LOC","status":"PENDING","quote":null,"createdAt":"2025-03-07T14:05:09Z"},)"
    R"({"id":"L2","symbol":"GME","requestedQuantity":500,"destination":"LOC","status":"QUOTED","quote":{"availableQuantity":400,"ratePerShare":0.02,"totalCost":8.0,"expiresAt":"2025-03-07T14:10:00Z"},"createdAt":"2025-03-07T14:05:09Z"},)"
    R"({"id":"L3","symbol":"GME","requestedQuantity":500,"destination":"LOC","status":"ACCEPTED","quote":null,"createdAt":"2025-03-07T14:05:09Z"},)"
    R"({"id":"L4","symbol":"GME","requestedQuantity":500,"destination":"LOC","status":"DECLINED","quote":null,"createdAt":"2025-03-07T14:05:09Z"},)"
    R"({"id":"L5","symbol":"GME","requestedQuantity":500,"destination":"LOC","status":"EXPIRED","quote":null,"createdAt":"2025-03-07T14:05:09Z"},)"
    R"({"id":"L6","symbol":"GME","requestedQuantity":500,"destination":"LOC","status":"FAILED","quote":null,"createdAt":"2025-03-07T14:05:09Z"}],)"
    R"("books":{"AAPL":{"bids":[{"price":187.2,"size":300,"venues":[{"venue":"NSDQ","size":200},{"venue":"A\"RCA","size":100}]}],"asks":[{"price":187.3,"size":100,"venues":[]}]}},)"
    R"("tapes":{"AAPL":[{"price":187.25,"size":0.5,"time":1741356309043,"exchange":"","at":"between"},{"price":187.3,"size":50.0,"time":1741356309042,"exchange":"NSDQ","at":"ask"}],)"
    R"("MSFT":[{"price":410.0,"size":1.0,"time":1741356309044,"exchange":"ARCA","at":null}]}})";

TEST(StateJson, AStateWithEveryKindOfRecordIsWrittenExactly) {
    AppState s = full_state();
    EXPECT_EQ(s.to_json(), kFullStateJson);
    // The same text put together from the parts the page is sent.
    const StateUpdate update = s.take_update();
    // Nothing was taken from this state before, so the first update has to carry everything.
    EXPECT_TRUE(update.whole);
    EXPECT_EQ(s.text().to_json(), kFullStateJson);
    StateText page;
    // The page starts out empty. ASSERT stops here if it refuses the update, since the comparison
    // after it would then say nothing.
    ASSERT_TRUE(page.apply(update));
    EXPECT_EQ(page.to_json(), kFullStateJson);
}

}  // namespace
}  // namespace tallyvox
