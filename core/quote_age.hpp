#pragma once
// How old a quote's price is, and the refusal to price an order off one that has gone stale.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/types.hpp"

namespace tallyvox {

// How long ago, at `now_ms`, the quote's last price change arrived (never below zero); nothing
// when the quote carries no arrival time.
std::optional<int64_t> quote_age_ms(const PriceQuote& quote, int64_t now_ms);

// "AAPL quote is 7.2 s old; not priced": the age in seconds with one decimal, cut, not rounded,
// so the text never makes a quote older than it is.
std::string stale_quote_text(std::string_view symbol, int64_t age_ms);

// The refusal for a quote whose last price change is older than `max_age_ms`; nothing while it
// is fresh, or when its age is unknown.
std::optional<std::string> stale_quote_refusal(const PriceQuote& quote, int64_t now_ms, int64_t max_age_ms);

}  // namespace tallyvox
