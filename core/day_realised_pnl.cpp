/*
 * Gives the day's realised P&L, from the broker's figure when that is finite and otherwise by
 * replaying the session's orders. The replay keeps the latest copy of each order, turns the usable
 * ones into fills, sorts those by time and matches closes against open lots per symbol. Fills
 * before the cut-off still open and use up lots, so that later closes meet the right entry prices,
 * but their own profit is left out.
 */
#include "core/day_realised_pnl.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>

#include <date/date.h>
#include <date/tz.h>

#include "core/state.hpp"

namespace tallyvox {
namespace {

// Lots smaller than this are rounding left-overs of fractional fills.
constexpr double kLotDust = 0.0001;

struct Fill {
    std::string symbol;
    bool buy = false;
    bool closing = false;
    double price = 0;
    double quantity = 0;
    std::string time;
};

// Yields nothing unless the order is final, has filled, and its side, effect and average price are
// known. The quantity loses its sign, as `buy` carries the direction.
std::optional<Fill> fill_of(const Order& o) {
    if (!o.instrument || o.instrument->empty()) return std::nullopt;
    if (!o.legs || o.legs->empty() || !o.legs->front().positionEffect) return std::nullopt;
    const std::string& effect = *o.legs->front().positionEffect;
    if (effect != "OPENING" && effect != "CLOSING") return std::nullopt;
    if (o.side != Side::Buy && o.side != Side::Sell) return std::nullopt;
    if (!o.averagePrice || !o.filledQuantity || *o.filledQuantity == 0) return std::nullopt;
    if (!o.status || !is_final(*o.status)) return std::nullopt;
    // With neither a transaction nor an issue time the text is empty: such a fill sorts first and
    // is counted whatever the cut-off.
    return Fill{*o.instrument, o.side == Side::Buy, effect == "CLOSING", *o.averagePrice, std::fabs(*o.filledQuantity),
                o.transactionTime ? *o.transactionTime : o.issueTime.value_or("")};
}

struct Lot {
    double price;
    double remaining;
};

struct Book {
    std::deque<Lot> longs, shorts;
};

// Orders with the same key count as one, and the last in the list wins. An empty key means the
// order is skipped.
std::string chain_key(const Order& o) {
    if (o.orderChainId && !o.orderChainId->empty()) return *o.orderChainId;
    return o.orderId.value_or("");
}

// If the time zone lookup throws, the empty text compares below every time, so all closes in the
// list are counted.
std::string new_york_midnight_text(std::chrono::system_clock::time_point now) {
    try {
        const date::time_zone* new_york = date::locate_zone("America/New_York");
        auto midnight = new_york->to_sys(date::floor<date::days>(new_york->to_local(now)), date::choose::earliest);
        return date::format("%Y-%m-%dT%H:%M:%SZ", date::floor<std::chrono::seconds>(midnight));
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

double session_realised_pnl(const std::vector<Order>& orders, std::string_view since) {
    // The latest copy of each order, in ascending time; equal times keep the list's order.
    std::vector<const Order*> latest;
    std::unordered_map<std::string, size_t> index;
    for (const Order& o : orders) {
        std::string key = chain_key(o);
        if (key.empty()) continue;
        if (auto it = index.find(key); it != index.end()) {
            latest[it->second] = &o;
        } else {
            index.emplace(std::move(key), latest.size());
            latest.push_back(&o);
        }
    }
    std::vector<Fill> fills;
    for (const Order* o : latest) {
        if (auto fill = fill_of(*o)) fills.push_back(std::move(*fill));
    }
    std::stable_sort(fills.begin(), fills.end(), [](const Fill& a, const Fill& b) { return a.time < b.time; });

    std::map<std::string, Book> books;
    double total = 0;
    for (const Fill& fill : fills) {
        Book& book = books[fill.symbol];
        double left = fill.quantity;
        if (fill.closing) {
            auto& against = fill.buy ? book.shorts : book.longs;
            // With no lot open, the close is of a position from before the session.
            if (against.empty()) continue;
            double realised = 0;
            while (left > kLotDust && !against.empty()) {
                Lot& lot = against.front();
                const double matched = std::min(left, lot.remaining);
                // Selling 120 at 13 against longs of 100 at 10 and 50 at 12 realises 100 * 3 + 20
                // * 1 = 320 and leaves 30 at 12 open.
                realised += (fill.buy ? lot.price - fill.price : fill.price - lot.price) * matched;
                lot.remaining -= matched;
                left -= matched;
                if (lot.remaining <= kLotDust) against.pop_front();
            }
            if (fill.time.empty() || fill.time >= since) total += realised;
        }
        // Also reached by a close larger than the open lots: selling 150 against 100 long leaves
        // 50 as a new short lot.
        if (left > kLotDust) (fill.buy ? book.longs : book.shorts).push_back({fill.price, left});
    }
    return total;
}

double day_realised_pnl(const AppState& state, std::chrono::system_clock::time_point now) {
    if (state.metrics && state.metrics->dayClosedPl && std::isfinite(*state.metrics->dayClosedPl))
        return *state.metrics->dayClosedPl;
    return session_realised_pnl(state.orders, new_york_midnight_text(now));
}

}  // namespace tallyvox
