/*
 * Measures a quote's age from its arrival time and, through stale_quote_refusal, words the refusal
 * once that age passes the caller's limit.
 */
#include "core/quote_age.hpp"

#include <algorithm>

namespace tallyvox {

std::optional<int64_t> quote_age_ms(const PriceQuote& quote, int64_t now_ms) {
    if (!quote.received_ms) return std::nullopt;
    // A clock set back must not make a quote younger than new.
    return std::max<int64_t>(0, now_ms - *quote.received_ms);
}

std::string stale_quote_text(std::string_view symbol, int64_t age_ms) {
    // Both divisions cut: 7290 ms gives 72 tenths, shown as 7.2.
    const int64_t tenths = std::max<int64_t>(0, age_ms) / 100;
    return std::string(symbol) + " quote is " + std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) +
           " s old; not priced";
}

std::optional<std::string> stale_quote_refusal(const PriceQuote& quote, int64_t now_ms, int64_t max_age_ms) {
    auto age = quote_age_ms(quote, now_ms);
    // An age equal to the limit is still fresh.
    if (!age || *age <= max_age_ms) return std::nullopt;
    return stale_quote_text(quote.symbol, *age);
}

}  // namespace tallyvox
