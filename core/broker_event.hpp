#pragma once
// The broker-neutral events every connector produces and the session state folds.
#include <cstdint>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/types.hpp"

namespace tallyvox {

struct DepthLevel {
    double price = 0;
    int64_t size = 0;
    std::vector<std::pair<std::string, int64_t>> venues;  // venue, size at this price
    bool operator==(const DepthLevel&) const = default;
};

namespace events {

struct Accounts {
    std::optional<Account> current_account;
    std::vector<Account> available_accounts;
};
struct AccountSwitched {
    std::string account_id;
};
struct AccountMetrics {
    std::string account_id;  // may be empty
    tallyvox::AccountMetrics metrics;
};
struct Orders {
    std::string account_id;  // may be empty
    std::vector<Order> orders;
};
struct Positions {
    std::string account_id;  // may be empty
    std::vector<Position> positions;
};
struct Instruments {
    std::vector<Instrument> instruments;
};
struct PriceUpdate {
    PriceQuote quote;  // an absent member means that value did not change
};
struct ShortLocateDestinations {
    std::vector<std::string> destinations;
};
struct ShortLocateUpdate {
    ShortLocateRequest request;
};
struct OrderRejection {
    std::string order_code;
    std::string symbol;
    std::string reason;
};
struct DepthUpdate {
    std::string symbol;
    std::vector<DepthLevel> bids, asks;
};
struct Trade {
    std::string symbol;
    double price = 0;
    double size = 0;
    int64_t time_ms = 0;
    std::string exchange;
};
struct DefaultRoutes {
    std::map<std::string, std::map<std::string, std::string>> routes;  // account -> instrument type -> route
};
struct UserSettings {
    std::map<std::string, std::string> settings;
    // The accounts for which the user chose a default stock route; the connector reads this
    // from its own settings keys.
    std::set<std::string> stock_route_accounts;
};
struct Heartbeat {};
// The broker's own link to its market, as the broker reports it while the connection to the
// program stays up (TWS's 1100, 1101, 1102). While it is down no order can be routed.
struct BrokerLink {
    bool up = true;
    std::string reason;  // for the trader, e.g. "IB connection lost (1100)"
};

}  // namespace events

using BrokerEvent = std::variant<events::Accounts, events::AccountSwitched, events::AccountMetrics, events::Orders,
                                 events::Positions, events::Instruments, events::PriceUpdate,
                                 events::ShortLocateDestinations, events::ShortLocateUpdate, events::OrderRejection,
                                 events::DepthUpdate, events::Trade, events::DefaultRoutes, events::UserSettings,
                                 events::Heartbeat, events::BrokerLink>;

}  // namespace tallyvox
