#include "core/close_price.hpp"

#include <cmath>

namespace tallyvox {

double tick_size_at(double price) { return std::fabs(price) >= 1.0 ? 0.01 : 0.0001; }

double round_to_tick(double price, bool buy) {
    const double tick = tick_size_at(price);
    // A price already on the tick stays there despite the binary fraction it is stored as.
    const double steps = price / tick;
    const double nearest = std::round(steps);
    const double whole = std::fabs(steps - nearest) < 1e-6 ? nearest : (buy ? std::ceil(steps) : std::floor(steps));
    // Printed from the steps so that 1.13 stays 1.13, not 1.1299999999999999.
    return std::round(whole) / std::round(1.0 / tick);
}

std::optional<double> marketable_close_price(bool buy, std::optional<double> bid, std::optional<double> ask,
                                             double offset) {
    const std::optional<double> side = buy ? ask : bid;
    if (!side || !std::isfinite(*side) || *side <= 0 || !std::isfinite(offset)) return std::nullopt;
    const double price = round_to_tick(buy ? *side + offset : *side - offset, buy);
    if (!(price > 0)) return std::nullopt;
    return price;
}

}  // namespace tallyvox
