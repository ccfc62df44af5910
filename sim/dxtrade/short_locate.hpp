#pragma once
// The simulated short-locate service: an issue gets a price inquiry at once and an offer on the
// next tick; the offer expires after its time to live unless accepted or declined. Accepted
// shares may then be sold short. Driven by the desk's clock; not thread-safe on its own.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "sim/dxtrade/market.hpp"
#include "sim/dxtrade/stream_message.hpp"

namespace tallyvox::sim {

class SimLocates {
public:
    explicit SimLocates(int64_t offer_ttl_ms = 30'000) : offer_ttl_ms_(offer_ttl_ms) {}

    DeskAnswer issue(const std::string& account, std::string_view symbol, std::string_view quantity,
                     const SimMarket& market, int64_t now_ms, StreamMessages& out);
    DeskAnswer accept(const std::string& account, std::string_view locate_id, int64_t now_ms, StreamMessages& out);
    DeskAnswer decline(const std::string& account, std::string_view locate_id, int64_t now_ms,
                       StreamMessages& out);
    // Offers for inquiries, expiry of stale offers.
    void tick(const SimMarket& market, int64_t now_ms, StreamMessages& out);

    // Shares located (accepted, not yet used) for a short sale.
    int64_t available(const std::string& account, const std::string& symbol) const;
    void use(const std::string& account, const std::string& symbol, int64_t shares);

private:
    struct Locate {
        int64_t id = 0;
        std::string account;
        std::string symbol;
        int64_t requested = 0;
        int64_t offered = 0;
        double price = 0;  // per share
        std::string state;
        int64_t created_ms = 0;
        int64_t expires_ms = 0;
        std::string reject_reason;
    };

    StreamMessage order_message(const Locate& l) const;
    Locate* find(const std::string& account, std::string_view locate_id, DeskAnswer& missing);

    int64_t offer_ttl_ms_;
    int64_t next_id_ = 5001;
    std::map<int64_t, Locate> locates_;
    std::map<std::pair<std::string, std::string>, int64_t> available_;
};

}  // namespace tallyvox::sim
