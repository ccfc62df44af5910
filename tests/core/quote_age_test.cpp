// A quote's age and the refusal to price an order off a stale one.
#include <gtest/gtest.h>

#include "core/quote_age.hpp"

namespace tallyvox {
namespace {

// An AAPL quote in which the arrival time alone varies; nullopt means the time is not known.
PriceQuote quote_received_at(std::optional<int64_t> received_ms) {
    PriceQuote q;
    q.symbol = "AAPL";
    q.ask = 187.3;
    q.received_ms = received_ms;
    return q;
}

TEST(QuoteAge, RefusesOnlyAQuoteOlderThanTheBound) {
    struct Case {
        const char* name;
        std::optional<int64_t> received_ms;
        int64_t now_ms;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {"7.2 s old against 5 s", 1'000'000, 1'007'200, "AAPL quote is 7.2 s old; not priced"},
        {"the tenths are cut, not rounded", 1'000'000, 1'007'299, "AAPL quote is 7.2 s old; not priced"},
        {"just past the bound", 1'000'000, 1'005'001, "AAPL quote is 5.0 s old; not priced"},
        {"exactly at the bound is still fresh", 1'000'000, 1'005'000, std::nullopt},
        {"fresh", 1'000'000, 1'000'300, std::nullopt},
        {"a clock set back makes no negative age", 1'000'000, 999'000, std::nullopt},
        {"no arrival time: the age is unknown", std::nullopt, 9'000'000, std::nullopt},
    };
    // Age is now less arrival, and only more than 5,000 ms is refused. 1,007,299 - 1,000,000 =
    // 7,299 ms is cut to 7.2 s; 5,001 ms is refused though its text reads 5.0.
    for (const auto& c : cases) {
        EXPECT_EQ(stale_quote_refusal(quote_received_at(c.received_ms), c.now_ms, 5'000), c.refusal) << c.name;
    }
}

TEST(QuoteAge, AgeIsFromTheLastPriceChange) {
    EXPECT_EQ(quote_age_ms(quote_received_at(1'000), 3'500), 2'500);
    // 500 - 1,000 would be -500, so the age is held at zero. Without an arrival time there is no
    // age at all, which is not the same as zero.
    EXPECT_EQ(quote_age_ms(quote_received_at(1'000), 500), 0);
    EXPECT_EQ(quote_age_ms(quote_received_at(std::nullopt), 500), std::nullopt);
    EXPECT_EQ(stale_quote_text("MSFT", 65'050), "MSFT quote is 65.0 s old; not priced");
}

}  // namespace
}  // namespace tallyvox
