/*
 * Keeps a small simulated stock market: a list of symbols with their quotes, and the trades
 * printed since they were last collected. A step walks the quotes at random and turns each change
 * into a trade, which updates the last price and the volume and joins the queue that
 * take_new_trades empties. Quotes can also be set directly, which queues no trade. The wire
 * functions only read a symbol and shape it as the JSON a client receives.
 */
#include "sim/dxtrade/market.hpp"

#include <algorithm>
#include <cmath>

#include "core/ascii_case.hpp"

namespace tallyvox::sim {

using nlohmann::json;

namespace {

// Rounds to the nearest multiple of the tick: 190.006 at 0.01 is 19000.6 ticks, which becomes
// 19001 and so 190.01.
double on_tick(double price, double tick) { return std::round(price / tick) * tick; }

}  // namespace

SimMarket::SimMarket(uint32_t seed) : SimMarket(default_universe(), seed) {}

SimMarket::SimMarket(std::vector<SimSymbol> universe, uint32_t seed) : symbols_(std::move(universe)), random_(seed) {}

std::vector<SimSymbol> SimMarket::default_universe() {
    std::vector<SimSymbol> out;
    struct Seed {
        const char* symbol;
        int64_t id;
        const char* description;
        const char* type;
        const char* exchange;
        double tick;
        bool etb;
        double mid;
    };
    const Seed universe[] = {
        {"AAPL", 1001, "Apple Inc.", "STOCK", "NASDAQ", 0.01, true, 190.00},
        {"MSFT", 1002, "Microsoft Corporation", "STOCK", "NASDAQ", 0.01, true, 410.00},
        {"TSLA", 1003, "Tesla, Inc.", "STOCK", "NASDAQ", 0.01, true, 250.00},
        {"NVDA", 1004, "NVIDIA Corporation", "STOCK", "NASDAQ", 0.01, true, 480.00},
        {"SPY", 1005, "SPDR S&P 500 ETF Trust", "ETF", "NYSE ARCA", 0.01, true, 470.00},
        {"QQQ", 1006, "Invesco QQQ Trust", "ETF", "NASDAQ", 0.01, true, 400.00},
        {"GME", 1101, "GameStop Corp.", "STOCK", "NYSE", 0.01, false, 15.00},
        {"AMC", 1102, "AMC Entertainment Holdings, Inc.", "STOCK", "NYSE", 0.01, false, 5.00},
        {"MULN", 1103, "Mullen Automotive Inc.", "STOCK", "NASDAQ", 0.0001, false, 0.5},
    };
    for (const auto& s : universe) {
        SimSymbol sym;
        sym.symbol = s.symbol;
        sym.id = s.id;
        sym.description = s.description;
        sym.type = s.type;
        sym.exchange = s.exchange;
        sym.tick = s.tick;
        sym.easy_to_borrow = s.etb;
        // The opening quote lies one tick either side of the mid: 190.00 at a tick of 0.01 gives
        // 189.99 and 190.01.
        sym.bid = on_tick(s.mid - s.tick, s.tick);
        sym.ask = on_tick(s.mid + s.tick, s.tick);
        sym.last = s.mid;
        out.push_back(sym);
    }
    return out;
}

// Matches the exact text, case included, and returns null for an unknown symbol. The pointer leads
// into symbols_, so it holds only while that vector is neither resized nor reordered.
const SimSymbol* SimMarket::find(std::string_view symbol) const {
    for (const auto& s : symbols_) {
        if (s.symbol == symbol) return &s;
    }
    return nullptr;
}

SimSymbol* SimMarket::find_mutable(std::string_view symbol) {
    // Casting const away is sound here because this method is itself non-const, so the element
    // found belongs to a market that may be changed.
    return const_cast<SimSymbol*>(static_cast<const SimMarket*>(this)->find(symbol));
}

// Matches the start of a symbol or any part of a description, in the order of the list. "am" finds
// GME through "GameStop" and AMC by its symbol. The symbol itself is not folded, so a lower-case
// one in the universe would not match by its start.
std::vector<const SimSymbol*> SimMarket::search(std::string_view text) const {
    std::vector<const SimSymbol*> out;
    std::string wanted = ascii_upper(text);
    // An empty text is a prefix of every symbol and would return the whole list.
    if (wanted.empty()) return out;
    for (const auto& s : symbols_) {
        if (s.symbol.rfind(wanted, 0) == 0 || ascii_upper(s.description).find(wanted) != std::string::npos) {
            out.push_back(&s);
        }
    }
    return out;
}

std::vector<std::string> SimMarket::symbols() const {
    std::vector<std::string> out;
    for (const auto& s : symbols_) out.push_back(s.symbol);
    return out;
}

bool SimMarket::set_quote(std::string_view symbol, double bid, double ask) {
    SimSymbol* s = find_mutable(symbol);
    // Written as negated comparisons so that NaN is refused too, since every comparison with it is
    // false. A bid equal to the ask is accepted.
    if (s == nullptr || !(bid > 0) || !(ask >= bid)) return false;
    s->bid = bid;
    s->ask = ask;
    s->last = (bid + ask) / 2;
    return true;
}

// Moves every symbol once, unless drift is off, which leaves the quotes where they were set.
void SimMarket::step(int64_t now_ms) {
    if (!drift_) return;
    std::uniform_int_distribution<int> lot(1, 20);
    for (auto& s : symbols_) {
        // The walk works on a copy, so the old quote is still there to compare with. If neither
        // side moved, the symbol is skipped: no trade, and its last price stays.
        QuoteRow quote{s.bid, s.ask, s.last};
        walk_quote(quote, s.tick, random_);
        if (quote.bid == s.bid && quote.ask == s.ask) continue;
        s.bid = quote.bid;
        s.ask = quote.ask;
        // Lots of 1 to 20 make trades of 100 to 2000 shares. The call also stores the new last
        // price, which is why it isn't set above.
        print_trade(s.symbol, quote.last, lot(random_) * 100.0, now_ms);
    }
}

void SimMarket::print_trade(std::string_view symbol, double price, double size, int64_t now_ms) {
    SimSymbol* s = find_mutable(symbol);
    if (s == nullptr) return;
    s->last = price;
    s->volume += static_cast<int64_t>(size);
    // The entry is created by a symbol's first trade, so the map names only symbols that have
    // traded since the last collection.
    new_trades_[s->symbol].push_back(SimTrade{now_ms, price, size, s->exchange});
}

std::map<std::string, std::vector<SimTrade>> SimMarket::take_new_trades() {
    std::map<std::string, std::vector<SimTrade>> out;
    // Swapping with an empty map hands each trade out once and leaves the queue ready for the next
    // ones.
    out.swap(new_trades_);
    return out;
}

json SimMarket::quote_wire(const SimSymbol& s, int64_t now_ms) const {
    return {{"symbol", s.symbol}, {"bid", s.bid}, {"ask", s.ask}, {"markPrice", s.mark()}, {"date", now_ms}};
}

json SimMarket::ladder_wire(const SimSymbol& s) const {
    // Five levels a side, each split between two venues.
    auto side = [&](double top, double direction) {
        json levels = json::array();
        for (int i = 0; i < 5; ++i) {
            // Direction is -1 for bids and +1 for asks, so prices move away from the top. A bid of
            // 189.99 with a tick of 0.01 gives 189.99 down to 189.95, with level sizes of 200, 400
            // and so on up to 1000.
            double price = on_tick(top + direction * i * s.tick, s.tick);
            int64_t size = 100 * (i + 1);
            levels.push_back({{"price", price},
                              {"size", size * 2},
                              {"marketMakerTOs",
                               json::array({{{"exchangeCode", "NSDQ"}, {"size", size}},
                                            {{"exchangeCode", "ARCA"}, {"size", size}}})}});
        }
        return levels;
    };
    json bids = side(s.bid, -1);
    json asks = side(s.ask, +1);
    // The same levels go out under both filters, so the two books never differ.
    return json::array({{{"orderBookSymbol", {{"symbol", s.symbol}, {"modelFilter", "ORDER"}}},
                         {"bids", bids},
                         {"asks", asks}},
                        {{"orderBookSymbol", {{"symbol", s.symbol}, {"modelFilter", "COMPOSITE_REGIONAL"}}},
                         {"bids", bids},
                         {"asks", asks}}});
}

json SimMarket::instrument_wire(const SimSymbol& s) const {
    // Sent as the texts "true" and "false", not as JSON booleans.
    std::string etb = s.easy_to_borrow ? "true" : "false";
    // A tick below a cent needs four decimals to show: MULN at 0.0001 gets 4, the other default
    // symbols 2.
    int precision = s.tick < 0.01 ? 4 : 2;
    return {{"id", s.id},
            {"symbol", s.symbol},
            {"description", s.description},
            {"type", s.type},
            {"subtype", s.type == "ETF" ? "ETF" : "COMMON"},
            {"currency", "USD"},
            {"currencyPrecision", 2},
            {"precision", precision},
            {"pipsSize", s.tick},
            {"quantityIncrement", 1.0},
            {"quantityPrecision", 0},
            {"priceIncrement", s.tick},
            {"lotSize", 1.0},
            {"multiplier", 1.0},
            {"open", true},
            {"tradingHours", "04:00-20:00 America/New_York"},
            {"additionalFields", {{"VELOCITY_EASY_TO_BORROW", etb}, {"VISION_EASY_TO_BORROW", etb}}}};
}

json SimMarket::suggest_wire(const SimSymbol& s) const {
    return {{"id", s.id},         {"name", s.symbol},         {"description", s.description},
            {"type", s.type},     {"exchange", s.exchange},   {"tickSize", s.tick}};
}

}  // namespace tallyvox::sim
