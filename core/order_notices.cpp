/*
 * Turns successive order lists into fill messages by comparing each order's filled quantity with
 * the one last stored under its key. Seeding sets that baseline without a message; each look
 * reports growth against it and then moves it. The settlement text is built separately and touches
 * none of this state.
 */
#include "core/order_notices.hpp"

#include <algorithm>
#include <cmath>

#include "core/amount_text.hpp"

namespace tallyvox {
namespace {

// A missing, NaN or infinite quantity counts as 0 and the sign is dropped, so -3 reads as 3
// filled.
double filled_of(const Order& o) {
    return o.filledQuantity && std::isfinite(*o.filledQuantity) ? std::fabs(*o.filledQuantity) : 0.0;
}

double whole_of(const Order& o) {
    if (o.quantity && std::isfinite(*o.quantity)) return std::fabs(*o.quantity);
    // Without a total, filled 1 and remaining 1 give 2; with no remaining either, the order reads
    // as filled in full.
    return filled_of(o) + (o.remainingQuantity && std::isfinite(*o.remainingQuantity) ? *o.remainingQuantity : 0.0);
}

std::string fill_text(const Order& o) {
    const std::string symbol = o.instrument.value_or("?");
    const double filled = filled_of(o), whole = whole_of(o);
    // The tolerance keeps floating-point rounding from making a full fill look partial.
    if (filled + 1e-9 < whole) return "Filled " + grouped_quantity(filled) + " of " + grouped_quantity(whole) + " " + symbol;
    std::string text = "Filled " + std::string(o.side ? page_word(*o.side) : std::string_view("")) + " " +
                       grouped_quantity(filled) + " " + symbol;
    if (o.averagePrice && std::isfinite(*o.averagePrice)) text += " @ " + price_text(*o.averagePrice);
    return text;
}

}  // namespace

std::string order_key(const Order& o) {
    if (o.orderId && !o.orderId->empty()) return *o.orderId;
    return o.orderChainId.value_or("");
}

void FillWatch::seed(const std::vector<Order>& orders) {
    filled_.clear();
    for (const Order& o : orders) {
        std::string key = order_key(o);
        if (!key.empty()) filled_[std::move(key)] = filled_of(o);
    }
}

std::vector<SeenFill> FillWatch::look(const std::vector<Order>& orders, const std::vector<std::string>& ours) {
    std::vector<SeenFill> out;
    auto seen = [&](const Order& o, double quantity) {
        const bool buy = o.side && *o.side == Side::Buy;
        out.push_back({fill_text(o), o.instrument.value_or(""), buy ? quantity : -quantity});
    };
    for (const Order& o : orders) {
        std::string key = order_key(o);
        if (key.empty()) continue;
        const double filled = filled_of(o);
        // Inserts the baseline only for a new key. The key may have been moved from by then, so
        // later code reads it through the iterator.
        auto [it, added] = filled_.try_emplace(std::move(key), filled);
        if (added) {
            if (filled > 0 && std::find(ours.begin(), ours.end(), it->first) != ours.end()) seen(o, filled);
            continue;
        }
        // The text shows the running total but the quantity is only the growth: a buy going from 1
        // to 3 of 5 says "Filled 3 of 5" and carries +2.
        if (filled > it->second + 1e-9) seen(o, filled - it->second);
        it->second = filled;
    }
    return out;
}

std::string settlement_notice(const Settlement& settled) {
    const std::string label = settled.order.label();
    if (!settled.found) return label + ": the broker never received it";
    const Order& o = *settled.found;
    std::string word = o.status ? std::string(page_word(*o.status)) : std::string("WORKING");
    if (word.empty()) word = "WORKING";
    return label + ": the broker has it, " + word;
}

}  // namespace tallyvox
