// Level 2 books and tapes: bounded in levels, prints and symbols, and each print placed against
// the quote of its moment.
#include <gtest/gtest.h>

#include <cmath>
#include "core/market_books.hpp"
#include "core/state.hpp"

namespace tallyvox {
namespace {

TEST(MarketBooks, APrintIsPlacedAgainstTheQuoteOfItsMoment) {
    PriceQuote quote;
    quote.bid = 10.0;
    quote.ask = 10.2;
    PriceQuote crossed = quote;
    crossed.bid = 10.3;
    PriceQuote one_sided;
    one_sided.bid = 10.0;
    const struct {
        double price;
        const PriceQuote* quote;
        PrintSide side;
    } cases[] = {
        {10.0, &quote, PrintSide::AtBid},   {9.9, &quote, PrintSide::AtBid},
        {10.2, &quote, PrintSide::AtAsk},   {10.5, &quote, PrintSide::AtAsk},
        {10.1, &quote, PrintSide::Between}, {10.1, nullptr, PrintSide::Unknown},
        {10.1, &crossed, PrintSide::Unknown}, {10.1, &one_sided, PrintSide::Unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(print_side(c.price, c.quote), c.side) << c.price;

    // In the state, the quote is the one held when the print arrives.
    AppState s;
    s.apply(events::PriceUpdate{PriceQuote{"AAPL", 10.0, 10.2, std::nullopt, std::nullopt, std::nullopt}});
    EXPECT_TRUE(s.apply(events::Trade{"AAPL", 10.2, 100, 1, "NSDQ"}));
    s.apply(events::PriceUpdate{PriceQuote{"AAPL", 10.2, 10.4, std::nullopt, std::nullopt, std::nullopt}});
    s.apply(events::Trade{"AAPL", 10.2, 100, 2, "NSDQ"});
    const auto& tape = s.market.tapes().at("AAPL");
    ASSERT_EQ(tape.size(), 2u);
    EXPECT_EQ(tape[0].side, PrintSide::AtBid);  // newest first
    EXPECT_EQ(tape[1].side, PrintSide::AtAsk);
}

TEST(MarketBooks, NothingGrowsWithoutEnd) {
    MarketBooks books;
    std::vector<DepthLevel> deep;
    for (int i = 0; i < 50; ++i) deep.push_back(DepthLevel{100.0 - i * 0.01, 100, {}});
    events::DepthUpdate update{"AAPL", deep, deep};
    EXPECT_TRUE(books.apply(update));
    EXPECT_EQ(books.books().at("AAPL").bids.size(), MarketBooks::kMaxLevels);
    EXPECT_EQ(books.books().at("AAPL").asks.size(), MarketBooks::kMaxLevels);

    for (size_t i = 0; i < MarketBooks::kMaxTapeLength + 50; ++i) {
        events::Trade t{"AAPL", 100.0 + static_cast<double>(i), 1, static_cast<int64_t>(i), "X"};
        books.apply(t, nullptr);
    }
    const auto& tape = books.tapes().at("AAPL");
    EXPECT_EQ(tape.size(), MarketBooks::kMaxTapeLength);
    EXPECT_EQ(tape.front().time_ms, static_cast<int64_t>(MarketBooks::kMaxTapeLength + 49));  // the newest kept

    // A new symbol beyond the limit pushes out the one updated longest ago, not the new one.
    for (size_t i = 0; i < MarketBooks::kMaxSymbols + 3; ++i) {
        events::Trade t{"S" + std::to_string(i), 1, 1, 0, ""};
        books.apply(t, nullptr);
    }
    EXPECT_EQ(books.tapes().size(), MarketBooks::kMaxSymbols);
    EXPECT_EQ(books.tapes().count("AAPL"), 0u);
    EXPECT_EQ(books.tapes().count("S" + std::to_string(MarketBooks::kMaxSymbols + 2)), 1u);
    // Books are bounded apart from tapes: AAPL's book is still there.
    EXPECT_EQ(books.books().count("AAPL"), 1u);
}

TEST(MarketBooks, BadPrintsAndNamelessUpdatesAreDropped) {
    MarketBooks books;
    events::Trade nan_price{"AAPL", std::nan(""), 1, 0, ""};
    EXPECT_FALSE(books.apply(nan_price, nullptr));
    events::Trade no_symbol{"", 1, 1, 0, ""};
    EXPECT_FALSE(books.apply(no_symbol, nullptr));
    events::DepthUpdate nameless{"", {}, {}};
    EXPECT_FALSE(books.apply(nameless));
    EXPECT_TRUE(books.tapes().empty());
    EXPECT_TRUE(books.books().empty());
}

}  // namespace
}  // namespace tallyvox
