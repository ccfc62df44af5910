#pragma once
// The simulated market behind tws-sim's market data: a quote, a depth book and trades for each
// stock it knows, moved one step at a time, and the messages each kind of subscriber receives.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/tws/world.hpp"

namespace tallyvox::sim::tws {

// One stock's market: last trade at `last`, the spread one tick either side.
struct SimMarket {
    double tick = 0.01;
    double last = 0;
    int64_t steps = 0;
    double bid() const { return last - tick; }
    double ask() const { return last + tick; }
};

// Depth levels a side, and the venues rows are quoted on (SMART depth names each row's venue).
inline constexpr int kSimDepthLevels = 5;

class MarketFeed {
public:
    explicit MarketFeed(const std::vector<SimContract>& contracts);

    bool knows(const std::string& symbol) const { return markets_.count(symbol) > 0; }
    // Moves every stock one step: the last trade goes up or down a tick or two.
    void step();
    const SimMarket& market(const std::string& symbol) const { return markets_.at(symbol); }

    // The top of book as ticks: bid, ask and last with their sizes (TICK_PRICE then the
    // repeated TICK_SIZE), live or with the delayed tick types.
    std::vector<std::string> quote_ticks(int req_id, const std::string& symbol, bool delayed) const;
    // The whole book as inserts (the first answer), or as updates of every row (after a step).
    std::vector<std::string> depth_rows(int req_id, const std::string& symbol, int rows, bool smart,
                                        bool insert) const;
    // The trade the last step printed.
    std::string trade(int req_id, const std::string& symbol, int64_t time_s) const;

private:
    std::map<std::string, SimMarket> markets_;
};

}  // namespace tallyvox::sim::tws
