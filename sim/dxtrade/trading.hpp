#pragma once
// The simulated order desk: accepts MARKET, LIMIT, STOP_MARKET and STOP_LIMIT orders, fills them
// against the simulated quotes on each tick, and keeps positions, cash and the day's P&L per
// account. Everything it reports goes out as stream messages (ORDERS, POSITIONS,
// ACCOUNT_METRICS, MESSAGE). Not thread-safe on its own: the desk serialises access.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/dxtrade/market.hpp"
#include "sim/dxtrade/short_locate.hpp"
#include "sim/dxtrade/stream_message.hpp"

namespace tallyvox::sim {

class SimTrading {
public:
    explicit SimTrading(std::vector<std::string> accounts, double starting_cash = 100'000);

    bool has_account(const std::string& account) const;
    // A position held since before the session (cash is left as it is).
    void seed_position(const std::string& account, const std::string& symbol, double quantity, double average,
                       int64_t since_ms);

    // The margin pre-check: resultingBP, estimatedBPEffect and metrics.potentialDayTrader.
    DeskAnswer precheck(std::string_view body, const SimMarket& market) const;
    // A well-formed order is answered 200 and then reported WORKING (or REJECTED with a MESSAGE).
    DeskAnswer place(std::string_view body, SimMarket& market, SimLocates& locates, int64_t now_ms,
                     StreamMessages& out);
    DeskAnswer cancel(std::string_view account, std::string_view order_chain_id, int64_t now_ms,
                      StreamMessages& out);
    // Closes the position named by positionKey with a market order; the account defaults to
    // `session_account` when the key has none.
    DeskAnswer close(std::string_view body, const std::string& session_account, SimMarket& market,
                     int64_t now_ms, StreamMessages& out);
    // Replays the day's orders of the account.
    void history(const std::string& account, StreamMessages& out) const;
    // Fills, stop triggers, immediate-or-cancel expiry; then positions and metrics at new marks.
    void tick(SimMarket& market, int64_t now_ms, StreamMessages& out);

private:
    struct SimOrder {
        int64_t id = 0;
        std::string account, symbol, side, type, tif, effect, request_id;
        double quantity = 0;  // magnitude
        std::optional<double> limit, stop;
        std::string status = "WORKING";
        bool triggered = false;
        double filled = 0, average = 0;
        std::string reject_reason;
        int64_t created_ms = 0, modified_ms = 0, last_fill_ms = 0;
        int version = 1;
        bool final() const { return status != "WORKING"; }
    };
    struct SimPosition {
        double quantity = 0;  // signed
        double average = 0;
        int64_t opened_ms = 0, modified_ms = 0;
    };
    struct Book {
        double cash = 0;
        double realized = 0;
        std::vector<SimOrder> orders;
        std::map<std::string, SimPosition> positions;
    };

    nlohmann::json order_wire(const SimOrder& o) const;
    nlohmann::json metrics_wire(const Book& book, const SimMarket& market) const;
    double buying_power(const Book& book, const SimMarket& market) const;
    void push_orders(const std::string& account, StreamMessages& out) const;
    void push_positions(const std::string& account, const SimMarket& market, StreamMessages& out) const;
    void reject(SimOrder order, const std::string& reason, StreamMessages& out);
    void fill(SimOrder& order, double price, SimMarket& market, int64_t now_ms);
    std::optional<double> fill_price(SimOrder& order, const SimSymbol& s) const;

    std::map<std::string, Book> books_;
    int64_t next_order_id_ = 70001;
};

}  // namespace tallyvox::sim
