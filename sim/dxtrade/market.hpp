#pragma once
// The simulated market: a small universe of symbols (some easy to borrow, some hard) whose quotes
// move one step per tick, plus their time-and-sales. Not thread-safe: the trading desk that owns
// it serialises access.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/dxtrade/quote_walk.hpp"

namespace tallyvox::sim {

struct SimSymbol {
    std::string symbol;
    int64_t id = 0;
    std::string description;
    std::string type;  // "STOCK" or "ETF"
    std::string exchange;
    double tick = 0.01;
    bool easy_to_borrow = true;
    double bid = 0;
    double ask = 0;
    double last = 0;
    int64_t volume = 0;

    double mark() const { return (bid + ask) / 2; }
};

struct SimTrade {
    int64_t time_ms = 0;
    double price = 0;
    double size = 0;
    std::string exchange;
};

class SimMarket {
public:
    // The default universe; quotes wander by the seeded walk of quote_walk.hpp while `drift` is on.
    explicit SimMarket(uint32_t seed = 7);
    SimMarket(std::vector<SimSymbol> universe, uint32_t seed);

    // Nine names: six easy to borrow (two of them ETFs), three hard to borrow.
    static std::vector<SimSymbol> default_universe();

    const SimSymbol* find(std::string_view symbol) const;
    // Case-insensitive prefix match on the symbol, or a substring match on the description.
    std::vector<const SimSymbol*> search(std::string_view text) const;
    std::vector<std::string> symbols() const;

    // Pins a quote (tests, scenarios); `last` follows the mid.
    bool set_quote(std::string_view symbol, double bid, double ask);
    void set_drift(bool on) { drift_ = on; }

    // One step of the random walk (when drifting) with a market trade per moved symbol.
    void step(int64_t now_ms);
    // A fill made by the desk prints on the tape.
    void print_trade(std::string_view symbol, double price, double size, int64_t now_ms);
    // Trades printed since the last call, per symbol, oldest first.
    std::map<std::string, std::vector<SimTrade>> take_new_trades();

    nlohmann::json quote_wire(const SimSymbol& s, int64_t now_ms) const;
    nlohmann::json ladder_wire(const SimSymbol& s) const;
    nlohmann::json instrument_wire(const SimSymbol& s) const;
    nlohmann::json suggest_wire(const SimSymbol& s) const;

private:
    SimSymbol* find_mutable(std::string_view symbol);

    std::vector<SimSymbol> symbols_;
    std::map<std::string, std::vector<SimTrade>> new_trades_;
    std::mt19937_64 random_;
    bool drift_ = true;
};

}  // namespace tallyvox::sim
