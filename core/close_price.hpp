#pragma once
// The price of a close: marketable, so that it takes the other side's quote instead of resting.
#include <optional>

namespace tallyvox {

// The price step the market allows at `price`: a cent at or above $1, $0.0001 below.
double tick_size_at(double price);

// `price` on the tick: a buy's up, a sell's down, so neither becomes less marketable.
double round_to_tick(double price, bool buy);

// A long sells at the bid less `offset`, a short buys at the ask plus it, on the tick. None when
// that side of the quote is missing or the price would not be above zero: the close then goes
// out as a market order.
std::optional<double> marketable_close_price(bool buy, std::optional<double> bid, std::optional<double> ask,
                                             double offset);

}  // namespace tallyvox
