/*
 * Keeps the latest depth and the recent prints per symbol in two maps, and writes them as JSON.
 * Both apply overloads reject unusable events, then get their entry from slot, which creates it
 * when missing and evicts another when the map is full. The two maps share one table of update
 * times, driven by a counter rather than a clock. The writers only read this state and append to
 * the caller's string.
 */
#include "core/market_books.hpp"

#include <cmath>

#include "core/json_write.hpp"

namespace tallyvox {

// A missing side, or a bid not below the ask, gives Unknown, since such a quote cannot place a
// print. With 10.00 bid and 10.02 asked, 10.01 is Between, while 10.02 or 10.05 is AtAsk.
PrintSide print_side(double price, const PriceQuote* quote) {
    if (!quote || !quote->bid || !quote->ask || !(*quote->bid < *quote->ask)) return PrintSide::Unknown;
    if (price <= *quote->bid) return PrintSide::AtBid;
    if (price >= *quote->ask) return PrintSide::AtAsk;
    return PrintSide::Between;
}

// The returned pointer holds until the entry is evicted, as map nodes do not move. The time stamp
// is per symbol, not per map: a trade also keeps that symbol's book from being the oldest.
template <class T>
T* MarketBooks::slot(std::map<std::string, T>& map, const std::string& symbol) {
    auto it = map.find(symbol);
    if (it == map.end()) {
        // The limit applies to each map by itself, and eviction from one leaves the symbol's entry
        // in the other.
        if (map.size() >= kMaxSymbols) {
            // The symbol updated longest ago makes room.
            auto oldest = map.begin();
            for (auto i = map.begin(); i != map.end(); ++i) {
                if (touched_[i->first] < touched_[oldest->first]) oldest = i;
            }
            map.erase(oldest);
        }
        it = map.emplace(symbol, T{}).first;
    }
    touched_[symbol] = ++clock_;
    // Forget the times of symbols held by neither map.
    if (touched_.size() > 2 * kMaxSymbols) {
        for (auto i = touched_.begin(); i != touched_.end();) {
            if (!books_.count(i->first) && !tapes_.count(i->first)) i = touched_.erase(i); else ++i;
        }
    }
    return &it->second;
}

bool MarketBooks::apply(events::DepthUpdate& update) {
    if (update.symbol.empty()) return false;
    auto trim = [](std::vector<DepthLevel>& side) {
        if (side.size() > kMaxLevels) side.resize(kMaxLevels);
    };
    // Cutting from the end keeps the best levels, as the sides are ordered best first. The vectors
    // are then moved out, so the caller must not rely on the update's levels afterwards.
    trim(update.bids);
    trim(update.asks);
    MarketDepth* book = slot(books_, update.symbol);
    book->bids = std::move(update.bids);
    book->asks = std::move(update.asks);
    return true;
}

bool MarketBooks::apply(events::Trade& trade, const PriceQuote* quote) {
    if (trade.symbol.empty() || !std::isfinite(trade.price) || !std::isfinite(trade.size)) return false;
    auto* tape = slot(tapes_, trade.symbol);
    // Moves the exchange name out of the trade. Newest goes to the front, so the pop_back below
    // drops the oldest print once there are 201.
    tape->push_front(TapePrint{trade.price, trade.size, trade.time_ms, std::move(trade.exchange),
                               print_side(trade.price, quote)});
    if (tape->size() > kMaxTapeLength) tape->pop_back();
    return true;
}

namespace {

void write_levels(std::string& out, const std::vector<DepthLevel>& levels) {
    out.push_back('[');
    for (size_t i = 0; i < levels.size(); ++i) {
        if (i) out.push_back(',');
        const auto& l = levels[i];
        out.append("{\"price\":");
        write_json_number(out, l.price);
        out.append(",\"size\":");
        write_json_integer(out, l.size);
        out.append(",\"venues\":[");
        for (size_t v = 0; v < l.venues.size(); ++v) {
            if (v) out.push_back(',');
            out.append("{\"venue\":");
            write_json_string(out, l.venues[v].first);
            out.append(",\"size\":");
            write_json_integer(out, l.venues[v].second);
            out.push_back('}');
        }
        out.append("]}");
    }
    out.push_back(']');
}

// The words carry their own JSON quotes because the caller appends them raw; null must stay
// unquoted.
const char* side_word(PrintSide side) {
    switch (side) {
        case PrintSide::AtBid: return "\"bid\"";
        case PrintSide::AtAsk: return "\"ask\"";
        case PrintSide::Between: return "\"between\"";
        case PrintSide::Unknown: break;
    }
    return "null";
}

}  // namespace

void write_book_json(std::string& out, const MarketDepth& book) {
    out.append("{\"bids\":");
    write_levels(out, book.bids);
    out.append(",\"asks\":");
    write_levels(out, book.asks);
    out.push_back('}');
}

void write_tape_json(std::string& out, const std::deque<TapePrint>& tape) {
    out.push_back('[');
    bool first_print = true;
    for (const auto& p : tape) {
        if (!first_print) out.push_back(',');
        first_print = false;
        out.append("{\"price\":");
        write_json_number(out, p.price);
        out.append(",\"size\":");
        // Tape sizes are doubles and print as "100.0", whereas book sizes go through the integer
        // writer and print as "100".
        write_json_number(out, p.size);
        out.append(",\"time\":");
        write_json_integer(out, p.time_ms);
        out.append(",\"exchange\":");
        write_json_string(out, p.exchange);
        out.append(",\"at\":");
        out.append(side_word(p.side));
        out.push_back('}');
    }
    out.push_back(']');
}

namespace {

// Symbols come out in the map's sorted order, so equal contents give equal text.
template <class T, class Write>
void write_symbol_object(std::string& out, const std::map<std::string, T>& map, Write write) {
    out.push_back('{');
    bool first = true;
    for (const auto& [symbol, value] : map) {
        if (!first) out.push_back(',');
        first = false;
        write_json_string(out, symbol);
        out.push_back(':');
        write(out, value);
    }
    out.push_back('}');
}

}  // namespace

void MarketBooks::write_books_json(std::string& out) const {
    write_symbol_object(out, books_, [](std::string& o, const MarketDepth& b) { write_book_json(o, b); });
}

void MarketBooks::write_tapes_json(std::string& out) const {
    write_symbol_object(out, tapes_, [](std::string& o, const std::deque<TapePrint>& t) { write_tape_json(o, t); });
}

}  // namespace tallyvox
