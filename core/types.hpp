#pragma once
// Broker-neutral records and their JSON form. Nearly every member is optional: brokers fill
// records partially, and an absent value stays absent (never zero or an empty text).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/order_terms.hpp"

namespace tallyvox {

using Json = nlohmann::json;

struct Account {
    std::string id;
    std::optional<std::string> accountCode;
    std::optional<bool> paperMoney;
    std::optional<std::string> cashType;
    std::optional<std::vector<std::string>> tradeAssetTypes;
    std::optional<std::string> currency;
    bool operator==(const Account&) const = default;
};

struct AccountMetrics {
    std::optional<double> availableFunds, openPl, equity, initialMargin, maintenanceMargin, netLiquidation,
        cashWithoutLoan, stockBuyingPower, settledFunds, dayClosedPl, dayNetPl, dayOpenPl;
    bool operator==(const AccountMetrics&) const = default;
};

struct OrderLeg {
    std::optional<std::string> instrument;
    std::optional<std::string> positionEffect;
    std::optional<double> price, legRatio, quantity, filledQuantity, remainingQuantity, averagePrice;  // nan_as_none
    bool operator==(const OrderLeg&) const = default;
};

struct Order {
    std::optional<std::string> account;
    std::optional<std::string> orderId;  // string_or_number
    std::optional<std::string> orderCode;
    std::optional<int64_t> version;
    std::optional<std::string> clientOrderId;
    std::optional<std::string> actionCode;
    std::optional<int64_t> legCount;
    std::optional<Coded<OrderType>> type;
    std::optional<std::string> instrument;
    std::optional<Coded<OrderStatus>> status;
    std::optional<bool> finalStatus;
    std::optional<Coded<Side>> side;
    std::optional<Coded<TimeInForce>> tif;
    std::optional<std::vector<OrderLeg>> legs;
    std::optional<std::string> issueTime;
    std::optional<std::string> transactionTime;
    std::optional<std::string> orderChainId;  // string_or_number
    std::optional<double> quantity;           // nan_as_none
    std::optional<double> limitPrice;         // nan_as_none
    std::optional<double> averagePrice;       // nan_as_none
    std::optional<double> filledQuantity;     // nan_as_none
    std::optional<double> remainingQuantity;  // nan_as_none
    std::optional<std::string> rejectReason;
    std::optional<Coded<TimeInForce>> timeInForce;
    // Read from JSON, never written.
    std::optional<Json> instruments;
    std::optional<int64_t> createdTime, modifiedTime, lastFillTime;
    bool operator==(const Order&) const = default;
};

struct PositionKey {
    std::optional<std::string> instrumentId;  // string_or_number
    std::optional<std::string> positionCode;
    bool operator==(const PositionKey&) const = default;
};

struct Position {
    std::optional<std::string> uid;
    std::optional<std::string> accountId;
    std::optional<PositionKey> positionKey;
    std::optional<double> quantity;  // signed: negative for a short position
    std::optional<double> cost, costBasis, openCost, marginRate;
    std::optional<int64_t> time, modifiedTime;
    std::optional<std::string> userLogin;
    std::optional<Json> takeProfit, stopLoss;  // passed through unchanged
    std::optional<std::string> symbol;
    bool operator==(const Position&) const = default;
};

struct Instrument {
    std::optional<std::string> id;  // string_or_number
    std::optional<std::string> symbol, description, type, subtype, currency;
    std::optional<int32_t> currencyPrecision, precision;
    std::optional<double> pipsSize, quantityIncrement;
    std::optional<int32_t> quantityPrecision;
    std::optional<double> priceIncrement, lotSize, multiplier;
    std::optional<bool> open;
    std::optional<std::string> tradingHours;
    std::optional<std::map<std::string, std::string>> additionalFields;
    bool operator==(const Instrument&) const = default;
};

struct PriceQuote {
    std::string symbol;
    std::optional<double> bid, ask, last;
    std::optional<int64_t> timestamp, volume;
    std::optional<double> bid_size{}, ask_size{}, last_size{};
    std::optional<bool> delayed{};  // true: the broker sends this symbol's quotes delayed, not live
    // When this program received the quote's last price change (bid, ask or last), in
    // milliseconds since the Unix epoch by the program's own clock: a quote that stopped
    // changing must not pass for a live one.
    std::optional<int64_t> received_ms{};
    // In a change only, never in the state: the broker said there is no bid (ask) now, as after
    // the close or in a halt; the state drops the side's price and size.
    bool clears_bid = false, clears_ask = false;
    bool operator==(const PriceQuote&) const = default;
};

// One symbol-search result; in memory only.
struct SymbolSuggest {
    std::optional<double> tick_size;
    std::optional<std::string> id;
    std::optional<std::string> symbol;
    std::optional<std::string> description;
    std::optional<std::string> instrument_type;
    std::optional<std::string> exchange;
    bool operator==(const SymbolSuggest&) const = default;
};

enum class ShortLocateStatus { Pending, Quoted, Accepted, Declined, Expired, Failed };

// "PENDING", "QUOTED", ... as written in JSON.
std::string_view short_locate_status_wire(ShortLocateStatus status);
// "Pending", "Quoted", ... as printed in diagnostics.
std::string_view short_locate_status_name(ShortLocateStatus status);

struct ShortLocateQuote {
    int64_t availableQuantity = 0;
    double ratePerShare = 0;
    double totalCost = 0;
    std::string expiresAt;
    bool operator==(const ShortLocateQuote&) const = default;
};

struct ShortLocateRequest {
    std::string id;
    std::string symbol;
    int64_t requestedQuantity = 0;
    std::string destination;
    ShortLocateStatus status = ShortLocateStatus::Pending;
    std::optional<ShortLocateQuote> quote;
    std::string createdAt;
    bool operator==(const ShortLocateRequest&) const = default;
};

// Compact JSON writers: every member in its fixed order, absent and non-finite values as null.
void write_json(std::string& out, const Account& v);
void write_json(std::string& out, const AccountMetrics& v);
void write_json(std::string& out, const OrderLeg& v);
void write_json(std::string& out, const Order& v);
void write_json(std::string& out, const PositionKey& v);
void write_json(std::string& out, const Position& v);
void write_json(std::string& out, const Instrument& v);
void write_json(std::string& out, const PriceQuote& v);
void write_json(std::string& out, const ShortLocateQuote& v);
void write_json(std::string& out, const ShortLocateRequest& v);

template <class T>
std::string to_json_text(const T& value) {
    std::string out;
    write_json(out, value);
    return out;
}

// Parses JSON text, refusing an object that gives a key twice (the error names the key).
Result<Json> parse_json(std::string_view text);

// Milliseconds since the Unix epoch as "%Y-%m-%dT%H:%M:%SZ" (UTC, milliseconds dropped); an
// empty text for a negative remainder or a value outside the calendar's range.
std::string epoch_ms_to_iso(int64_t ms);

}  // namespace tallyvox
