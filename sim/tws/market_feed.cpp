/*
 * Moves a made-up price for each stock along a fixed pattern and turns the current state into
 * quote, depth and trade messages. Once built, a market changes in step alone; the message
 * builders just read it, so calls between two steps give the same prices and sizes to each
 * subscriber. They look symbols up with at, which throws for an unknown one, so callers check
 * knows first.
 */
#include "sim/tws/market_feed.hpp"

#include <algorithm>
#include <cmath>

#include "sim/tws/encode.hpp"

namespace tallyvox::sim::tws {

namespace {

constexpr const char* kVenues[] = {"NSDQ", "ARCA", "BATS", "EDGX", "IEX"};

// Tick types of the top of book, live and delayed: price type, its size type.
struct TopTick {
    int price_type;
    int size_type;
    int delayed_price_type;
    int delayed_size_type;
};
constexpr TopTick kBid{1, 0, 66, 69};
constexpr TopTick kAsk{2, 3, 67, 70};
constexpr TopTick kLast{4, 5, 68, 71};

// Rounds to the nearest tick so that errors of repeated floating-point sums do not pile up:
// 100.004 at a tick of 0.01 becomes 100.00.
double on_grid(double price, double tick) { return std::round(price / tick) * tick; }

}  // namespace

MarketFeed::MarketFeed(const std::vector<SimContract>& contracts) {
    for (const auto& c : contracts) {
        SimMarket m;
        m.tick = c.min_tick > 0 ? c.min_tick : 0.01;
        m.last = on_grid(c.price > 0 ? c.price : 100, m.tick);
        markets_[c.symbol] = m;
    }
}

void MarketFeed::step() {
    // A fixed walk (+1, -2, +2, -1, +1, ... ticks), so runs repeat; never within two ticks of zero.
    static constexpr int kMoves[] = {1, -2, 2, -1, 1, 1, -1, -2, 2, 0};
    for (auto& [symbol, m] : markets_) {
        // The ten moves add up to +1, so away from the floor a stock gains one tick per full
        // round.
        const int move = kMoves[m.steps % std::size(kMoves)];
        // The floor of three ticks keeps the bid at two or more: from 0.03 at a tick of 0.01, a
        // move of -2 stays at 0.03.
        m.last = on_grid(std::max(m.last + move * m.tick, 3 * m.tick), m.tick);
        ++m.steps;
    }
}

std::vector<std::string> MarketFeed::quote_ticks(int req_id, const std::string& symbol, bool delayed) const {
    const auto& m = markets_.at(symbol);
    std::vector<std::string> out;
    auto add = [&](const TopTick& t, double price, double size) {
        out.push_back(tick_price(req_id, delayed ? t.delayed_price_type : t.price_type, price, size, 0));
        out.push_back(tick_size(req_id, delayed ? t.delayed_size_type : t.size_type, size));
    };
    add(kBid, m.bid(), 300 + 100 * (m.steps % 3));
    add(kAsk, m.ask(), 200 + 100 * (m.steps % 4));
    add(kLast, m.last, 100);
    return out;
}

std::vector<std::string> MarketFeed::depth_rows(int req_id, const std::string& symbol, int rows, bool smart,
                                                bool insert) const {
    const auto& m = markets_.at(symbol);
    std::vector<std::string> out;
    const int levels = std::clamp(rows, 0, kSimDepthLevels);
    for (int side = 0; side < 2; ++side) {
        for (int p = 0; p < levels; ++p) {
            SimDepthRow row;
            row.position = p;
            row.operation = insert ? 0 : 1;
            row.side = side;  // 0 ask, 1 bid
            row.price = on_grid(side == 0 ? m.ask() + p * m.tick : m.bid() - p * m.tick, m.tick);
            // Sizes vary by level and step: level 1 at step 4 shows 200 + 100 * (5 % 3) = 400.
            row.size = 100.0 * (p + 1) + 100.0 * ((m.steps + p) % 3);
            row.market_maker = kVenues[p % std::size(kVenues)];
            out.push_back(smart ? market_depth_l2(req_id, row, true) : market_depth(req_id, row));
        }
    }
    return out;
}

std::string MarketFeed::trade(int req_id, const std::string& symbol, int64_t time_s) const {
    const auto& m = markets_.at(symbol);
    return tick_by_tick_trade(req_id, 2, time_s, m.last, 100, 0, kVenues[m.steps % std::size(kVenues)]);
}

}  // namespace tallyvox::sim::tws
