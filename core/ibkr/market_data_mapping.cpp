/*
 * Turns single TWS ticks and depth rows into the values the program publishes. The two
 * quote_change overloads first map a tick to its live type and return a PriceQuote holding just
 * the fields that tick changes, so the caller has to merge it into the quote it keeps. DepthBook
 * does hold state: apply edits rows by position, and levels builds price bands from them on
 * demand. Non-finite numbers are dropped throughout.
 */
#include "core/ibkr/market_data_mapping.hpp"

#include <cmath>

namespace tallyvox::ibkr {

namespace {

// The live tick type a delayed one stands for (66–71 → 1, 2, 4, 0, 3, 5).
int live_type(int tick_type) {
    switch (tick_type) {
        case 66: return 1;
        case 67: return 2;
        case 68: return 4;
        case 69: return 0;
        case 70: return 3;
        case 71: return 5;
        default: return tick_type;
    }
}

bool usable(const std::optional<double>& v) { return v && std::isfinite(*v); }

PriceQuote change_for(const std::string& symbol, bool delayed) {
    PriceQuote q;
    q.symbol = symbol;
    q.delayed = delayed;
    return q;
}

// INT64_MAX is about 9.223e18, so a size from 9.2e18 up is pinned there before llround could meet
// a value it can't represent. Halves round away from zero: 2.5 becomes 3.
int64_t whole(double v) { return v >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(std::llround(v)); }

}  // namespace

bool is_delayed_type(int market_data_type) { return market_data_type == 3 || market_data_type == 4; }

std::optional<PriceQuote> quote_change(const std::string& symbol, const tws::TickPrice& tick, bool delayed) {
    const int type = live_type(tick.tick_type);
    if (type != 1 && type != 2 && type != 4) return std::nullopt;
    if (!usable(tick.price)) return std::nullopt;
    // Past the filter above, a raw type of 66 or more can only be 66, 67 or 68, so the tick marks
    // itself delayed even when the caller passes false.
    PriceQuote q = change_for(symbol, delayed || tick.tick_type >= 66);
    // A price of -1 means no quote whatever its size, while another price at or below zero needs a
    // missing or zero size too: -0.5 with size 3 is kept as a real quote.
    const bool no_quote = *tick.price == -1 || (*tick.price <= 0 && (!tick.size || *tick.size == 0));
    if (no_quote) {
        // The last trade stays what it was; a bid or ask that is gone is blanked.
        if (type == 4) return std::nullopt;
        (type == 1 ? q.clears_bid : q.clears_ask) = true;
        return q;
    }
    // A bad size doesn't cost the price; the quote goes out with its size left unset.
    const std::optional<double> size = usable(tick.size) && *tick.size >= 0 ? tick.size : std::nullopt;
    switch (type) {
        case 1: q.bid = tick.price; q.bid_size = size; break;
        case 2: q.ask = tick.price; q.ask_size = size; break;
        default: q.last = tick.price; q.last_size = size; break;
    }
    return q;
}

std::optional<PriceQuote> quote_change(const std::string& symbol, const tws::TickSize& tick, bool delayed) {
    const int type = live_type(tick.tick_type);
    if (!usable(tick.size) || *tick.size < 0) return std::nullopt;
    PriceQuote q = change_for(symbol, delayed || tick.tick_type >= 69);
    switch (type) {
        case 0: q.bid_size = tick.size; break;
        case 3: q.ask_size = tick.size; break;
        case 5: q.last_size = tick.size; break;
        case 8:
        // Type 74 has no entry in live_type and arrives here unchanged; being above 69 it is still
        // marked delayed.
        case 74: q.volume = whole(*tick.size); break;
        default: return std::nullopt;
    }
    return q;
}

bool DepthBook::apply(const tws::DepthRow& row) {
    auto& side = row.side == tws::DepthRow::Side::Bid ? bids_ : asks_;
    const auto at = static_cast<size_t>(row.position);
    Row value{row.price.value_or(0), row.size.value_or(0), row.market_maker};
    switch (row.operation) {
        case tws::DepthRow::Operation::Insert:
            if (at >= static_cast<size_t>(rows_)) return false;
            // An insert beyond the end lands at the end, and a full side loses its last row: with
            // three rows allowed, X put at 1 in A, B, C leaves A, X, B.
            side.insert(side.begin() + static_cast<std::ptrdiff_t>(std::min(at, side.size())), std::move(value));
            if (side.size() > static_cast<size_t>(rows_)) side.pop_back();
            return true;
        case tws::DepthRow::Operation::Update:
            if (at < side.size()) {
                side[at] = std::move(value);
                return true;
            }
            if (side.size() >= static_cast<size_t>(rows_)) return false;
            // The row takes the next free position, not the one it named: an update at 4 on a side
            // of two rows becomes row 2.
            side.push_back(std::move(value));
            return true;
        case tws::DepthRow::Operation::Delete:
            if (at >= side.size()) return false;
            side.erase(side.begin() + static_cast<std::ptrdiff_t>(at));
            return true;
    }
    return false;
}

void DepthBook::clear() {
    bids_.clear();
    asks_.clear();
}

events::DepthUpdate DepthBook::levels(const std::string& symbol) const {
    auto band = [](const std::vector<Row>& rows) {
        std::vector<DepthLevel> out;
        for (const auto& r : rows) {
            if (!std::isfinite(r.price) || !std::isfinite(r.size) || r.size <= 0) continue;
            // Only neighbouring rows merge, so this relies on equal prices standing together. Rows
            // of 10.00 x 100 and 10.00 x 200 from two venues give one level of 300 that lists
            // both.
            if (out.empty() || out.back().price != r.price) out.push_back(DepthLevel{r.price, 0, {}});
            const int64_t size = whole(r.size);
            out.back().size += size;
            if (!r.venue.empty()) out.back().venues.emplace_back(r.venue, size);
        }
        return out;
    };
    return events::DepthUpdate{symbol, band(bids_), band(asks_)};
}

std::optional<events::Trade> trade_from_tick(const std::string& symbol, const tws::TickByTick& tick) {
    if (!tick.is_trade || !usable(tick.price) || !usable(tick.size)) return std::nullopt;
    // A zero print is a halt marker, not a trade.
    if (*tick.price <= 0 || *tick.size <= 0) return std::nullopt;
    return events::Trade{symbol, *tick.price, *tick.size, tick.time_s * 1000, tick.exchange};
}

}  // namespace tallyvox::ibkr
