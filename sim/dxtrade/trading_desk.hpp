#pragma once
// The trading side of the simulated DXtrade server: orders, market data and short locates behind
// one lock, driven by an injectable clock. REST requests come in through `answer`; everything the
// desk reports leaves through the publish callback as stream messages, after the lock is released.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sim/dxtrade/market.hpp"
#include "sim/dxtrade/short_locate.hpp"
#include "sim/dxtrade/stream_message.hpp"
#include "sim/dxtrade/trading.hpp"

namespace tallyvox::sim {

class SimTradingDesk {
public:
    struct Options {
        std::vector<std::string> accounts;
        // Milliseconds since the Unix epoch; tests pass a clock they move themselves.
        std::function<int64_t()> clock;
        int64_t offer_ttl_ms = 30'000;
        uint32_t seed = 7;
        // Quotes wander on each tick; off pins them (tests, or quotes fed by sync_quotes).
        bool drift = true;
        // The names traded; empty: the market's default universe.
        std::vector<SimSymbol> universe;
    };
    using Publish = std::function<void(const StreamMessage&)>;

    SimTradingDesk(Options options, Publish publish);

    // Answers a REST request of the trading area, or nothing when the path is not one of its.
    // `target` is the request target (path and query, still percent-encoded); `session_account`
    // is the account the session has switched to.
    std::optional<DeskAnswer> answer(std::string_view method, std::string_view target, std::string_view body,
                                     const std::string& session_account);

    // One step of the clock: quotes move, orders fill, offers arrive and expire, subscribed
    // market data goes out.
    void tick();

    // Pins a quote (scenarios and tests); false for an unknown symbol or a crossed quote.
    bool set_quote(std::string_view symbol, double bid, double ask);

    // Quotes set elsewhere (symbol -> bid, ask); unknown symbols are skipped. Each quote that
    // moved prints a 100-share market trade.
    void sync_quotes(const std::map<std::string, std::pair<double, double>>& quotes);
    void seed_position(const std::string& account, const std::string& symbol, double quantity, double average,
                       int64_t since_ms);

    // The next request to `path` (any method, any query) gets this answer instead of the
    // desk's own; scripts for one path are used in the order given.
    void script(std::string path, DeskAnswer answer);

private:
    DeskAnswer route(std::string_view method, std::string_view path,
                     const std::vector<std::pair<std::string, std::string>>& query, std::string_view body,
                     const std::string& session_account, int64_t now, StreamMessages& out, bool& matched);
    void subscribed_data(int64_t now, StreamMessages& out);

    Options options_;
    Publish publish_;
    std::mutex mutex_;
    SimMarket market_;
    SimTrading trading_;
    SimLocates locates_;
    std::set<std::string> quotes_, depth_, time_and_sales_;
    std::map<std::string, std::deque<DeskAnswer>> scripts_;
};

// Splits "a=1&b=%20x" into decoded pairs in order ("+" is a space).
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

}  // namespace tallyvox::sim
