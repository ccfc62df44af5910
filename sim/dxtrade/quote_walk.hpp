#pragma once
// The random walk every simulated quote follows, in the server's stream and on the trading desk:
// the last price takes a normal step of 0.05 % (at least one tick), and the bid and ask sit
// 0.02 % (at least one tick) either side of it, all on the instrument's tick grid. The last
// price never goes below two ticks.
#include <random>

namespace tallyvox::sim {

struct QuoteRow {
    double bid = 0;
    double ask = 0;
    double last = 0;
};

// One step of the walk for an instrument quoted in steps of `tick`.
void walk_quote(QuoteRow& quote, double tick, std::mt19937_64& random);

}  // namespace tallyvox::sim
