#include "sim/dxtrade/quote_walk.hpp"

#include <algorithm>
#include <cmath>

namespace tallyvox::sim {

namespace {

// Multiplying by the ticks per unit keeps cents exact: 1.0 / 0.01 is exactly 100.
double on_grid(double price, double tick) {
    double per_unit = 1.0 / tick;
    return std::round(price * per_unit) / per_unit;
}

}  // namespace

void walk_quote(QuoteRow& quote, double tick, std::mt19937_64& random) {
    std::normal_distribution<double> step(0.0, std::max(tick, quote.last * 0.0005));
    // Two ticks at least, so that the bid stays above zero.
    quote.last = std::max(2 * tick, on_grid(quote.last + step(random), tick));
    double half_spread = std::max(tick, on_grid(quote.last * 0.0002, tick));
    quote.bid = on_grid(quote.last - half_spread, tick);
    quote.ask = on_grid(quote.last + half_spread, tick);
}

}  // namespace tallyvox::sim
