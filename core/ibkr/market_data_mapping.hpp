#pragma once
// TWS market data in the program's terms: top-of-book ticks into a symbol's quote, depth rows
// into a bounded book banded by price, and tick-by-tick trades into trades.
#include <optional>
#include <string>
#include <vector>

#include "core/broker_event.hpp"
#include "core/ibkr/tws/messages.hpp"
#include "core/types.hpp"

namespace tallyvox::ibkr {

// What one tick changes in a symbol's quote: the change alone (the state keeps the rest), or
// nothing when the tick is not one the quote shows. A bid or ask of -1, or of 0 with size 0,
// means "no quote" (after the close, in a halt) and clears that side; such a last price changes
// nothing. Delayed ticks (66–71) count as their
// live twins, and the quote says it is delayed.
std::optional<PriceQuote> quote_change(const std::string& symbol, const tws::TickPrice& tick, bool delayed);
std::optional<PriceQuote> quote_change(const std::string& symbol, const tws::TickSize& tick, bool delayed);
// Whether a MARKET_DATA_TYPE value means the ticks are delayed (3, 4).
bool is_delayed_type(int market_data_type);

// One symbol's depth as TWS keeps it: rows by position on each side, at most `rows` a side.
// Rows are inserted, replaced and removed at their position; an update past the end appends,
// a delete past the end is ignored.
class DepthBook {
public:
    explicit DepthBook(int rows) : rows_(rows < 1 ? 1 : rows) {}
    // False when the row changed nothing.
    bool apply(const tws::DepthRow& row);
    void clear();
    // The book as price levels, best first; rows at one price on different venues make one level.
    events::DepthUpdate levels(const std::string& symbol) const;

private:
    struct Row {
        double price = 0;
        double size = 0;
        std::string venue;
    };
    int rows_;
    std::vector<Row> bids_, asks_;
};

// A tick-by-tick trade (Last or AllLast); nothing for the other kinds.
std::optional<events::Trade> trade_from_tick(const std::string& symbol, const tws::TickByTick& tick);

}  // namespace tallyvox::ibkr
