// The mapping tables from TWS records onto the domain records.
#include <gtest/gtest.h>

#include <cmath>

#include "core/ibkr/mapping.hpp"

using namespace tallyvox;
using namespace tallyvox::ibkr;

// Feeds hand-built TWS records to the conversion functions and compares the resulting domain
// records field by field, with no connection involved. An open order can be combined with an
// optional status record, and a P&L update with metrics taken earlier from the account summary;
// where both carry a value, the status record or the P&L update wins. Missing input is generally
// left empty rather than turned into zero, and many of the checks guard that difference. The tests
// share no state, so their order does not matter.
TEST(IbkrMapping, Accounts) {
    auto paper = account_from_ibkr("DU1234567");
    EXPECT_EQ(paper.id, "DU1234567");
    EXPECT_EQ(paper.accountCode, "DU1234567");
    EXPECT_EQ(paper.paperMoney, true);
    EXPECT_EQ(paper.currency, "USD");
    auto live = account_from_ibkr("U1234567");
    EXPECT_EQ(live.paperMoney, false);
    EXPECT_EQ(live.currency, "USD");
    EXPECT_FALSE(live.cashType);
}

TEST(IbkrMapping, StatusTypeAndTimeInForceTables) {
    const std::pair<const char*, const char*> statuses[] = {
        {"ApiPending", "PENDING"},   {"PendingSubmit", "PENDING"}, {"PreSubmitted", "PENDING"},
        {"Submitted", "WORKING"},    {"Filled", "FILLED"},         {"Cancelled", "CANCELLED"},
        {"ApiCancelled", "CANCELLED"}, {"Inactive", "REJECTED"},   {"PendingCancel", "PENDINGCANCEL"},
        {"submitted", "SUBMITTED"},
    };
    // The expected word goes through from_page_word, so a status outside the usual set can be
    // compared as well. The lookup is case-sensitive: "Submitted" gives WORKING, while "submitted"
    // matches no entry and comes back as its own upper-case word, SUBMITTED.
    for (auto [in, out] : statuses) EXPECT_EQ(normalize_order_status(in), from_page_word<OrderStatus>(out)) << in;
    const std::pair<const char*, const char*> types[] = {
        {"MKT", "MARKET"}, {"LMT", "LIMIT"}, {"STP", "STOP"}, {"STP LMT", "STOP_LIMIT"}, {"TRAIL", "TRAIL"}};
    for (auto [in, out] : types) EXPECT_EQ(order_type_from_ibkr(in), from_page_word<OrderType>(out)) << in;
    // DAY is also the fallback: "OPG" and an empty text both end there.
    const std::pair<const char*, const char*> tifs[] = {
        {"GTC", "GTC"}, {"IOC", "IOC"}, {"GTD", "GTD"}, {"DAY", "DAY"}, {"OPG", "DAY"}, {"", "DAY"}};
    for (auto [in, out] : tifs) EXPECT_EQ(tif_from_ibkr(in), from_page_word<TimeInForce>(out)) << in;
}

TEST(IbkrMapping, OrderFromOpenOrderAndStatus) {
    tws::OpenOrder oo;
    oo.order.order_id = 42;
    oo.order.account = "DU1";
    oo.contract.symbol = "AAPL";
    oo.order.action = "SSHORT";
    oo.order.order_type = "STP LMT";
    oo.order.tif = "OPG";
    oo.order.total_quantity = 100;
    oo.order.lmt_price = 149.5;
    oo.state.status = "PreSubmitted";

    oo.order.client_id = 7001;
    // With no status record, the status comes from the open order's own state, here
    // "PreSubmitted", which becomes Pending.
    auto plain = order_from_ibkr(oo, nullptr);
    // Without a permId the key is the placing client's id and its order id.
    EXPECT_EQ(plain.orderId, "42");
    EXPECT_EQ(plain.orderChainId, "7001:42");
    // A short sale has no side of its own: "SSHORT" becomes Sell.
    EXPECT_EQ(plain.side, Side::Sell);
    EXPECT_EQ(plain.type, OrderType::StopLimit);
    EXPECT_EQ(plain.tif, TimeInForce::Day);
    EXPECT_EQ(plain.timeInForce, TimeInForce::Day);
    EXPECT_EQ(plain.status, OrderStatus::Pending);
    EXPECT_EQ(plain.limitPrice, 149.5);
    // Without a status record nothing is known about fills, so both values stay empty instead of
    // reading as zero.
    EXPECT_FALSE(plain.filledQuantity);
    EXPECT_FALSE(plain.averagePrice);

    tws::OrderStatus st;
    st.status = "Filled";
    st.filled = 100;
    st.remaining = 0;
    st.avg_fill_price = 0;
    st.perm_id = 1'000'000'042;
    // The same open order still says "PreSubmitted"; the status record overrides it, and its
    // permId replaces the client-and-order key.
    auto filled = order_from_ibkr(oo, &st);
    EXPECT_EQ(filled.orderId, "42");
    EXPECT_EQ(filled.orderChainId, "1000000042");  // the permId, which TWS gives every order it took
    EXPECT_EQ(filled.status, OrderStatus::Filled);
    EXPECT_EQ(filled.filledQuantity, 100);
    // Zero is a real answer for the remaining quantity, unlike a zero average price.
    EXPECT_EQ(filled.remainingQuantity, 0);
    EXPECT_FALSE(filled.averagePrice);  // only a price above zero
    st.avg_fill_price = 149.6;
    EXPECT_EQ(order_from_ibkr(oo, &st).averagePrice, 149.6);

    oo.order.order_type = "MKT";
    oo.order.lmt_price.reset();
    EXPECT_FALSE(order_from_ibkr(oo, nullptr).limitPrice);
}

TEST(IbkrMapping, Positions) {
    tws::PositionData short_pos{"DU1", {}, -100, 12.5};
    short_pos.contract.con_id = 76792991;
    short_pos.contract.symbol = "TSLA";
    auto p = position_from_ibkr(short_pos);
    // The uid joins the account and the contract id, so one instrument held in two accounts gets
    // two different uids.
    EXPECT_EQ(p.uid, "DU1-76792991");
    EXPECT_EQ(p.accountId, "DU1");
    EXPECT_EQ(p.positionKey->instrumentId, "76792991");
    EXPECT_EQ(p.positionKey->positionCode, "TSLA");
    EXPECT_EQ(p.symbol, "TSLA");
    EXPECT_EQ(p.quantity, -100);
    // The total cost carries no sign: -100 shares at 12.5 give 1250, while the quantity itself
    // stays negative.
    EXPECT_EQ(p.cost, 1250);
    EXPECT_EQ(p.costBasis, 12.5);
    EXPECT_FALSE(p.openCost);
}

TEST(IbkrMapping, MetricsFromSummaryAndPnl) {
    // An empty summary gives no metrics at all, not a record full of empty fields.
    EXPECT_FALSE(metrics_from_summary({}));
    auto m = metrics_from_summary({{"NetLiquidation", 100}, {"UnrealizedPnL", 5}, {"RealizedPnL", -1},
                                   {"BuyingPower", 400}, {"Cushion", 0.9}});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->netLiquidation, 100);
    EXPECT_EQ(m->openPl, 5);
    EXPECT_EQ(m->dayClosedPl, -1);
    EXPECT_EQ(m->stockBuyingPower, 400);
    // Net liquidation does not stand in for a missing equity value.
    EXPECT_FALSE(m->equity);
    EXPECT_FALSE(m->dayNetPl);

    tws::PnL bare{1, 12.0, std::nullopt, std::nullopt};
    auto from_bare = metrics_from_pnl(std::nullopt, bare);
    EXPECT_FALSE(from_bare.openPl);
    // The two missing values are treated differently: an absent realized P&L counts as 0, an
    // absent unrealized one stays empty.
    EXPECT_EQ(from_bare.dayClosedPl, 0);
    EXPECT_EQ(from_bare.dayNetPl, 12);
    EXPECT_FALSE(from_bare.netLiquidation);

    tws::PnL full{1, 12.0, 3.0, 4.0};
    // The P&L update is laid over the summary's metrics: openPl goes from 5 to 3 and dayClosedPl
    // from -1 to 4, while net liquidation and buying power are carried over.
    auto from_full = metrics_from_pnl(m, full);
    EXPECT_EQ(from_full.openPl, 3);
    EXPECT_EQ(from_full.dayClosedPl, 4);
    EXPECT_EQ(from_full.netLiquidation, 100);
    EXPECT_EQ(from_full.stockBuyingPower, 400);
    EXPECT_FALSE(from_full.settledFunds);
    EXPECT_FALSE(from_full.dayOpenPl);

    EXPECT_NE(std::string(kSummaryTags).find("PreviousEquityWithLoanValue,GrossPositionValue,RegTEquity"),
              std::string::npos);
    // 29 commas separate 30 tags, so adding or dropping a tag must be matched here.
    EXPECT_EQ(std::count(kSummaryTags, kSummaryTags + std::strlen(kSummaryTags), ','), 29);
}

TEST(IbkrMapping, ExecutionTimesInUtc) {
    struct Case {
        const char* tws;
        std::optional<std::string> iso;
    };
    // The zone's offset on that date decides the result: 10:00 Eastern in January is five hours
    // behind UTC and gives 15:00, while 09:30:01 in July is four hours behind and gives 13:30:01.
    // An unknown zone gives no time rather than a guess.
    const Case cases[] = {
        {"20260105 10:00:00 US/Eastern", "2026-01-05T15:00:00Z"},
        {"20260706 09:30:01 America/New_York", "2026-07-06T13:30:01Z"},  // summer time
        {"20260105-15:00:00", "2026-01-05T15:00:00Z"},                   // already UTC
        {"20260105 10:00:00 Nowhere/Land", std::nullopt},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(execution_time_to_iso(c.tws), c.iso) << c.tws;
}
