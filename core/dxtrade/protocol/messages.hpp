#pragma once
// The messages of the DXtrade stream: the JSON envelope, the decoded message for every type the
// program understands, and their conversion into broker events. Decoding is lenient: a body that
// does not fit its type makes the whole message Unknown, which yields no events.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/broker_event.hpp"
#include "core/types.hpp"

namespace tallyvox::dxtrade {

// null → ""; number → its JSON text; text → itself; booleans, lists, objects → compact JSON.
std::string value_to_string(const Json& value);

// Lenient price reading: null, NaN, "NaN" and "nan" → absent; a number → itself; another text is
// parsed as a decimal number. False when the value does not fit (the body then fails).
bool deserialize_nan_as_none(const Json& value, std::optional<double>& out);
// The text case of the above: "NaN" and "nan" → absent, otherwise a decimal number or false.
bool text_nan_as_none(std::string_view text, std::optional<double>& out);

// Fills what the server leaves out of an order, each only when absent: the envelope's account,
// the instrument, the side, the time in force, the issue and transaction times.
void fill_in_order(Order& order, const std::string& account);

struct DxTradeAccount {
    Json id;  // any JSON, required
    std::optional<std::string> accountCode;
    std::optional<bool> paperMoney;
    std::optional<std::string> cashType;
    std::optional<std::vector<std::string>> tradeAssetTypes;
    std::optional<std::string> currency;

    Account into_normalized() const;
};

struct LadderExchangeWire {
    std::string exchangeCode;
    int64_t size = 0;
};
struct LadderLevelWire {
    double price = 0;
    int64_t size = 0;
    std::vector<LadderExchangeWire> marketMakerTOs;
};
struct LadderSymbolWire {
    std::optional<std::string> symbol;
    std::optional<std::string> modelFilter;
};
struct LadderBookWire {
    LadderSymbolWire orderBookSymbol;
    std::vector<LadderLevelWire> bids, asks;
};

struct TimeAndSaleEntryWire {
    int64_t time = 0;
    double price = 0;
    double size = 0;
    std::optional<std::string> exchangeCode;
};
struct TimeAndSaleSymbolWire {
    std::string symbol;
    std::vector<TimeAndSaleEntryWire> list;
};

namespace message {

struct Accounts {
    std::vector<DxTradeAccount> available;
    std::optional<DxTradeAccount> current;
};
struct AccountSwitched {
    std::string account_id;
};
struct AccountMetrics {
    std::string account;  // the envelope account
    tallyvox::AccountMetrics metrics;
};
struct Orders {
    std::string account;
    std::vector<Order> orders;
};
struct Positions {
    std::string account;
    std::vector<Position> positions;
};
struct Instruments {
    std::vector<Instrument> instruments;
};
struct Quotes {
    std::vector<PriceQuote> quotes;
};
struct Trades {
    std::vector<PriceQuote> quotes;
};
struct Summaries {
    std::vector<PriceQuote> quotes;  // always empty: summaries change no price
};
struct ShortLocateDestinations {
    std::vector<std::string> destinations;
};
struct ShortLocateUpdate {
    ShortLocateRequest request;
};
struct ShortLocateOrders {
    std::vector<ShortLocateRequest> requests;
};
struct DefaultRoutes {
    std::map<std::string, std::map<std::string, std::string>> routes;
};
struct UserSettings {
    std::map<std::string, std::string> settings;
};
struct Ladder {
    std::vector<LadderBookWire> books;
};
struct TimeAndSales {
    std::vector<TimeAndSaleSymbolWire> groups;
};
struct OrderRejections {
    std::vector<events::OrderRejection> rejections;
};
struct Unknown {
    std::string type;
    Json body;
};

}  // namespace message

struct DxTradeMessage {
    std::variant<message::Accounts, message::AccountSwitched, message::AccountMetrics, message::Orders,
                 message::Positions, message::Instruments, message::Quotes, message::Trades, message::Summaries,
                 message::ShortLocateDestinations, message::ShortLocateUpdate, message::ShortLocateOrders,
                 message::DefaultRoutes, message::UserSettings, message::Ladder, message::TimeAndSales,
                 message::OrderRejections, message::Unknown>
        value;

    bool is_accounts() const { return std::holds_alternative<message::Accounts>(value); }
    bool is_unknown() const { return std::holds_alternative<message::Unknown>(value); }

    // The events in the order the message carried them; none for Unknown.
    std::vector<BrokerEvent> into_broker_events() &&;
    void append_broker_events(std::vector<BrokerEvent>& out) &&;
};

struct WsEnvelope {
    std::string type;  // compared exactly
    Json account_id;   // null when absent
    Json body;         // null when absent

    // Nothing when the value is not an object with a text "type".
    static std::optional<WsEnvelope> from_json(Json value);
    DxTradeMessage into_message() &&;
};

}  // namespace tallyvox::dxtrade
