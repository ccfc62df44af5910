#pragma once
// Level 2 books and time-and-sales tapes for the symbols subscribed to them. Both are bounded:
// a book keeps its best levels a side, a tape its newest prints, and only the most recently
// updated symbols are kept, so no feed can make them grow without end.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/broker_event.hpp"
#include "core/types.hpp"

namespace tallyvox {

// Where a print happened against the quote at that moment.
enum class PrintSide { Unknown, AtBid, AtAsk, Between };

struct TapePrint {
    double price = 0;
    double size = 0;
    int64_t time_ms = 0;
    std::string exchange;
    PrintSide side = PrintSide::Unknown;
    bool operator==(const TapePrint&) const = default;
};

struct MarketDepth {
    std::vector<DepthLevel> bids, asks;  // best first
    bool operator==(const MarketDepth&) const = default;
};

class MarketBooks {
public:
    static constexpr size_t kMaxSymbols = 8;
    static constexpr size_t kMaxLevels = 20;        // a side
    static constexpr size_t kMaxTapeLength = 200;

    // True when the book changed.
    bool apply(events::DepthUpdate& update);
    // Classifies the print against `quote` (the symbol's quote before the print).
    bool apply(events::Trade& trade, const PriceQuote* quote);

    const std::map<std::string, MarketDepth>& books() const { return books_; }
    // Newest first.
    const std::map<std::string, std::deque<TapePrint>>& tapes() const { return tapes_; }

    // {"AAPL":{"bids":[{"price":..,"size":..,"venues":[{"venue":..,"size":..}]}],"asks":[..]}}
    void write_books_json(std::string& out) const;
    // {"AAPL":[{"price":..,"size":..,"time":..,"exchange":..,"at":"bid"|"ask"|"between"|null}]}
    void write_tapes_json(std::string& out) const;

private:
    template <class T>
    T* slot(std::map<std::string, T>& map, const std::string& symbol);

    std::map<std::string, MarketDepth> books_;
    std::map<std::string, std::deque<TapePrint>> tapes_;
    std::map<std::string, uint64_t> touched_;  // symbol -> when last updated, for eviction
    uint64_t clock_ = 0;
};

PrintSide print_side(double price, const PriceQuote* quote);

// One symbol's entry of the books and tapes objects above.
void write_book_json(std::string& out, const MarketDepth& book);
void write_tape_json(std::string& out, const std::deque<TapePrint>& tape);

}  // namespace tallyvox
