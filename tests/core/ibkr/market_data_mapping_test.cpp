// TWS market data into quotes, depth books and trades.
#include <gtest/gtest.h>

#include <cmath>

#include "core/ibkr/market_data_mapping.hpp"

using namespace tallyvox;
using namespace tallyvox::ibkr;
using Op = tws::DepthRow::Operation;
using BookSide = tws::DepthRow::Side;

namespace {

// Checks how single TWS market-data messages turn into quote changes, depth levels and trades,
// with no connection involved. A quote change carries only what its tick says, and a tick with
// nothing to show gives no change at all. The depth book is the one piece with state: rows are
// applied by position, and the levels are built from the rows it holds at that moment. Small
// helpers keep the tables and row sequences short.
std::optional<double> none() { return std::nullopt; }

}  // namespace

TEST(IbkrQuoteTicks, EachTickChangesOnlyItsOwnValue) {
    struct Case {
        const char* name;
        int type;
        std::optional<double> price, size;
        // When this is false the tick must give no change at all, and the remaining columns of the
        // row are not read.
        bool changes;
        std::optional<double> bid, ask, last, bid_size, ask_size, last_size;
        bool delayed;
        // An empty bid alone only means "not mentioned in this tick"; these flags say that the
        // side must be emptied.
        bool clears_bid = false, clears_ask = false;
    };
    const double nan = std::nan("");
    // Price and size are judged together. A last price of 0 with size 10 is a real trade price,
    // but an ask of 0 with size 0 means no ask. A price of -1 clears a bid even when a size comes
    // with it, yet changes nothing for a last price.
    const Case cases[] = {
        {"bid", 1, 150.25, 300, true, 150.25, none(), none(), 300, none(), none(), false},
        {"ask", 2, 150.26, 200, true, none(), 150.26, none(), none(), 200, none(), false},
        {"last", 4, 150.25, 100, true, none(), none(), 150.25, none(), none(), 100, false},
        {"delayed bid", 66, 150.1, 5, true, 150.1, none(), none(), 5, none(), none(), true},
        {"delayed last", 68, 150.3, 1, true, none(), none(), 150.3, none(), none(), 1, true},
        // "No quote" (after the close, in a halt) clears the side; a last price stays.
        {"no bid (-1, size 0)", 1, -1, 0, true, none(), none(), none(), none(), none(), none(), false, true, false},
        {"no ask (0, size 0)", 2, 0, 0, true, none(), none(), none(), none(), none(), none(), false, false, true},
        {"no bid (-1 with a size)", 1, -1, 100, true, none(), none(), none(), none(), none(), none(), false, true},
        {"no delayed ask", 67, -1, 0, true, none(), none(), none(), none(), none(), none(), true, false, true},
        {"no last (-1)", 4, -1, 0, false, {}, {}, {}, {}, {}, {}, false},
        {"a real zero price with size", 4, 0, 10, true, none(), none(), 0, none(), none(), 10, false},
        {"day high is not shown", 6, 151, 0, false, {}, {}, {}, {}, {}, {}, false},
        {"price not a number", 1, nan, 1, false, {}, {}, {}, {}, {}, {}, false},
        {"absent price", 1, none(), 1, false, {}, {}, {}, {}, {}, {}, false},
        {"fractional size", 1, 10, 0.5, true, 10, none(), none(), 0.5, none(), none(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The final argument says the subscription itself is not delayed, so the delayed mark in
        // these rows can come only from the tick type.
        auto q = quote_change("AAPL", tws::TickPrice{1001, c.type, c.price, c.size, 0}, false);
        // This has to hold before the next line skips the row; otherwise a change that went
        // missing would pass unnoticed.
        ASSERT_EQ(q.has_value(), c.changes);
        if (!q) continue;
        EXPECT_EQ(q->symbol, "AAPL");
        EXPECT_EQ(q->bid, c.bid);
        EXPECT_EQ(q->ask, c.ask);
        EXPECT_EQ(q->last, c.last);
        EXPECT_EQ(q->bid_size, c.bid_size);
        EXPECT_EQ(q->ask_size, c.ask_size);
        EXPECT_EQ(q->last_size, c.last_size);
        EXPECT_EQ(q->delayed, c.delayed);
        EXPECT_EQ(q->clears_bid, c.clears_bid);
        EXPECT_EQ(q->clears_ask, c.clears_ask);
    }
}

TEST(IbkrQuoteTicks, SizesVolumeAndTheDelayedMark) {
    auto ask_size = quote_change("A", tws::TickSize{1, 3, 700}, false);
    ASSERT_TRUE(ask_size);
    EXPECT_EQ(ask_size->ask_size, 700);
    // A size tick leaves the price empty, so a price shown earlier is not overwritten.
    EXPECT_FALSE(ask_size->bid);
    auto volume = quote_change("A", tws::TickSize{1, 8, 12345}, false);
    ASSERT_TRUE(volume);
    EXPECT_EQ(volume->volume, 12345);
    auto delayed_size = quote_change("A", tws::TickSize{1, 69, 5}, false);
    ASSERT_TRUE(delayed_size);
    EXPECT_EQ(delayed_size->bid_size, 5);
    // The delayed tick type sets the mark by itself, although the subscription was passed as live.
    EXPECT_EQ(delayed_size->delayed, true);
    // A live tick type on a subscription TWS said is delayed is still delayed.
    EXPECT_EQ(quote_change("A", tws::TickPrice{1, 1, 10, 1, 0}, true)->delayed, true);
    // A negative size is no size, so there is nothing to change.
    EXPECT_FALSE(quote_change("A", tws::TickSize{1, 3, -1}, false));
    EXPECT_FALSE(quote_change("A", tws::TickSize{1, 21, 5}, false));  // average volume: not shown
    // Types 3 and 4 are TWS's delayed and delayed-frozen data; 1 and 2 are live and frozen.
    EXPECT_TRUE(is_delayed_type(3));
    EXPECT_TRUE(is_delayed_type(4));
    EXPECT_FALSE(is_delayed_type(1));
    EXPECT_FALSE(is_delayed_type(2));
}

namespace {

tws::DepthRow row(int position, Op op, BookSide side, double price, double size, std::string venue = "") {
    tws::DepthRow r;
    r.position = position;
    r.operation = op;
    r.side = side;
    r.price = price;
    r.size = size;
    r.market_maker = std::move(venue);
    return r;
}

// Leaves the venues out, so a whole side of the book can be compared with one list of price and
// size pairs.
std::vector<std::pair<double, int64_t>> sides(const std::vector<DepthLevel>& levels) {
    std::vector<std::pair<double, int64_t>> out;
    for (const auto& l : levels) out.emplace_back(l.price, l.size);
    return out;
}

}  // namespace

TEST(IbkrDepthBook, RowsAreInsertedReplacedAndRemovedByPosition) {
    DepthBook book(10);
    // insert 0 150.24x300, insert 1 150.23x500, update 0 150.24x400, insert 0 150.25x100, delete 2
    EXPECT_TRUE(book.apply(row(0, Op::Insert, BookSide::Bid, 150.24, 300)));
    EXPECT_TRUE(book.apply(row(1, Op::Insert, BookSide::Bid, 150.23, 500)));
    EXPECT_TRUE(book.apply(row(0, Op::Update, BookSide::Bid, 150.24, 400)));
    EXPECT_TRUE(book.apply(row(0, Op::Insert, BookSide::Bid, 150.25, 100)));
    // Inserting 150.25 at position 0 moved 150.24 to 1 and 150.23 to 2, so this removes 150.23.
    // The price and size of a delete row play no part.
    EXPECT_TRUE(book.apply(row(2, Op::Delete, BookSide::Bid, 0, 0)));
    auto depth = book.levels("AAPL");
    EXPECT_EQ(depth.symbol, "AAPL");
    EXPECT_EQ(sides(depth.bids), (std::vector<std::pair<double, int64_t>>{{150.25, 100}, {150.24, 400}}));
    EXPECT_TRUE(depth.asks.empty());
}

TEST(IbkrDepthBook, PositionsPastTheEndAndTheRowLimit) {
    // With room for two rows, the steps below reach both the end of the current rows and the
    // limit. The result of apply tells whether the row changed the book.
    DepthBook book(2);
    EXPECT_TRUE(book.apply(row(22, Op::Update, BookSide::Ask, 10.0, 1)));   // past the end: appended
    EXPECT_FALSE(book.apply(row(5, Op::Delete, BookSide::Ask, 0, 0)));      // past the end: ignored
    EXPECT_TRUE(book.apply(row(0, Op::Insert, BookSide::Ask, 9.99, 2)));
    EXPECT_TRUE(book.apply(row(0, Op::Insert, BookSide::Ask, 9.98, 3)));    // the third row falls off
    EXPECT_FALSE(book.apply(row(2, Op::Insert, BookSide::Ask, 10.5, 1)));   // beyond the rows kept
    EXPECT_FALSE(book.apply(row(7, Op::Update, BookSide::Ask, 10.5, 1)));   // full: not appended
    // The ask side went from 10.0 to 9.99, 10.0 and then to 9.98, 9.99, with 10.0 pushed out by
    // the limit. The refused rows left no trace.
    EXPECT_EQ(sides(book.levels("X").asks), (std::vector<std::pair<double, int64_t>>{{9.98, 3}, {9.99, 2}}));
    book.clear();
    EXPECT_TRUE(book.levels("X").asks.empty());
}

TEST(IbkrDepthBook, RowsAtOnePriceOnSeveralVenuesMakeOneLevel) {
    DepthBook book(10);
    book.apply(row(0, Op::Insert, BookSide::Bid, 150.24, 300, "NSDQ"));
    book.apply(row(1, Op::Insert, BookSide::Bid, 150.24, 200, "ARCA"));
    book.apply(row(2, Op::Insert, BookSide::Bid, 150.23, 100, "BATS"));
    book.apply(row(3, Op::Insert, BookSide::Bid, 150.22, 0, "IEX"));  // an empty row is not a level
    auto bids = book.levels("AAPL").bids;
    // Four rows give two levels: the two at 150.24 merge and the one of size 0 is dropped.
    ASSERT_EQ(bids.size(), 2u);
    EXPECT_EQ(bids[0].size, 500);
    // The merged size is 300 + 200 = 500, and the venues keep the order of their rows.
    EXPECT_EQ(bids[0].venues, (std::vector<std::pair<std::string, int64_t>>{{"NSDQ", 300}, {"ARCA", 200}}));
    EXPECT_EQ(bids[1].venues, (std::vector<std::pair<std::string, int64_t>>{{"BATS", 100}}));
}

TEST(IbkrTrades, OnlyRealPrintsBecomeTrades) {
    tws::TickByTick t;
    t.req_id = 1;
    t.tick_type = 2;
    t.is_trade = true;
    t.time_s = 1767623400;
    t.price = 150.25;
    t.size = 100;
    t.exchange = "NASDAQ";
    auto trade = trade_from_tick("AAPL", t);
    ASSERT_TRUE(trade);
    EXPECT_EQ(trade->symbol, "AAPL");
    EXPECT_EQ(trade->price, 150.25);
    EXPECT_EQ(trade->size, 100);
    // TWS gives the time in whole seconds; the trade holds milliseconds, so the value is
    // multiplied by 1000.
    EXPECT_EQ(trade->time_ms, 1767623400000);
    EXPECT_EQ(trade->exchange, "NASDAQ");
    // A copy of the good print, so that only the fields changed below can be the cause of the
    // refusal.
    auto halt = t;
    halt.price = 0;
    halt.size = 0;
    halt.mask = 1;
    EXPECT_FALSE(trade_from_tick("AAPL", halt));
    auto bid_ask = t;
    // Still has a valid price and size: the is_trade flag alone is enough to keep it out.
    bid_ask.is_trade = false;
    EXPECT_FALSE(trade_from_tick("AAPL", bid_ask));
}
