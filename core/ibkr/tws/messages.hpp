#pragma once
// The TWS API messages this client reads, decoded into plain records, and the message ids of
// both directions. Only the fields the program uses are kept; the rest are read and dropped.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tallyvox::ibkr::tws {

// Server versions whose layouts this client speaks.
inline constexpr int kMinServerVersion = 187;
inline constexpr int kMaxServerVersion = 200;
// Advertised floor, as the official clients do, so that TWS always answers with a version.
inline constexpr int kAdvertisedMinVersion = 100;

namespace in {
enum : int {
    TICK_PRICE = 1, TICK_SIZE = 2, MARKET_DEPTH = 12, MARKET_DEPTH_L2 = 13, MARKET_DATA_TYPE = 58, TICK_BY_TICK = 99,
    ORDER_STATUS = 3, ERR_MSG = 4, OPEN_ORDER = 5, NEXT_VALID_ID = 9, CONTRACT_DATA = 10, EXECUTION_DATA = 11,
    MANAGED_ACCTS = 15, CURRENT_TIME = 49, CONTRACT_DATA_END = 52, OPEN_ORDER_END = 53, EXECUTION_DATA_END = 55,
    COMMISSION_REPORT = 59, POSITION_DATA = 61, POSITION_END = 62, ACCOUNT_SUMMARY = 63, ACCOUNT_SUMMARY_END = 64,
    SYMBOL_SAMPLES = 79, PNL = 94,
};
}  // namespace in

namespace out {
enum : int {
    REQ_MKT_DATA = 1, CANCEL_MKT_DATA = 2, REQ_MKT_DEPTH = 10, CANCEL_MKT_DEPTH = 11, REQ_MARKET_DATA_TYPE = 59,
    REQ_TICK_BY_TICK_DATA = 97, CANCEL_TICK_BY_TICK_DATA = 98,
    PLACE_ORDER = 3, CANCEL_ORDER = 4, REQ_OPEN_ORDERS = 5, REQ_EXECUTIONS = 7, REQ_IDS = 8,
    REQ_CONTRACT_DATA = 9, REQ_ALL_OPEN_ORDERS = 16, REQ_MANAGED_ACCTS = 17, REQ_CURRENT_TIME = 49,
    REQ_POSITIONS = 61, REQ_ACCOUNT_SUMMARY = 62, CANCEL_ACCOUNT_SUMMARY = 63, CANCEL_POSITIONS = 64,
    START_API = 71, REQ_MATCHING_SYMBOLS = 81, REQ_PNL = 92, CANCEL_PNL = 93,
};
}  // namespace out

struct Contract {
    int64_t con_id = 0;
    std::string symbol;
    std::string sec_type;
    std::string last_trade_date;
    std::optional<double> strike;
    std::string right;
    std::string multiplier;
    std::string exchange;
    std::string primary_exchange;
    std::string currency;
    std::string local_symbol;
    std::string trading_class;
};

struct OrderFields {
    int64_t order_id = 0;
    std::string action;  // BUY, SELL, SSHORT
    std::optional<double> total_quantity;
    std::string order_type;  // MKT, LMT, STP, STP LMT, ...
    std::optional<double> lmt_price;
    std::optional<double> aux_price;
    std::string tif;
    std::string account;
    int client_id = 0;
    int64_t perm_id = 0;
    int64_t parent_id = 0;
};

struct OrderState {
    std::string status;
    std::optional<double> commission;
    std::string commission_currency;
    std::string reject_reason;
    std::string warning_text;
};

struct OpenOrder {
    Contract contract;
    OrderFields order;
    OrderState state;
};

struct OrderStatus {
    int64_t order_id = 0;
    std::string status;
    std::optional<double> filled;
    std::optional<double> remaining;
    std::optional<double> avg_fill_price;
    int64_t perm_id = 0;
    int64_t parent_id = 0;
    std::optional<double> last_fill_price;
    int client_id = 0;
    std::string why_held;
};

struct ErrorNotice {
    int64_t id = -1;  // -1: about the connection; else the request or order it concerns
    int code = 0;
    std::string message;
    std::string advanced_order_reject_json;
    std::optional<int64_t> time_ms;
};

struct NextValidId {
    int64_t order_id = 0;
};

struct ManagedAccounts {
    std::vector<std::string> accounts;
};

struct PositionData {
    std::string account;
    Contract contract;
    double position = 0;  // NaN when the text was not a number
    std::optional<double> avg_cost;
};
struct PositionEnd {};

struct AccountSummaryRow {
    int req_id = 0;
    std::string account;
    std::string tag;
    std::string value;
    std::string currency;
};
struct AccountSummaryEnd {
    int req_id = 0;
};

struct PnL {
    int req_id = 0;
    std::optional<double> daily;
    std::optional<double> unrealized;
    std::optional<double> realized;
};

struct ContractDescription {
    Contract contract;
    std::vector<std::string> derivative_sec_types;
    std::string description;
    std::string issuer_id;
};
struct SymbolSamples {
    int req_id = 0;
    std::vector<ContractDescription> descriptions;
};

struct ContractDetails {
    int req_id = 0;
    Contract contract;
    std::string market_name;
    std::optional<double> min_tick;
    std::string order_types;
    std::string valid_exchanges;
    std::string long_name;
    std::string industry;
    std::string time_zone_id;
    std::string trading_hours;
    std::string liquid_hours;
    std::string stock_type;
};
struct ContractDataEnd {
    int req_id = 0;
};

struct OpenOrderEnd {};

struct Execution {
    int req_id = -1;
    int64_t order_id = 0;
    Contract contract;
    std::string exec_id;
    std::string time;
    std::string account;
    std::string side;  // BOT / SLD
    std::optional<double> shares;
    std::optional<double> price;
    int64_t perm_id = 0;
    int client_id = 0;
    std::optional<double> cum_qty;
    std::optional<double> avg_price;
};
struct ExecutionDataEnd {
    int req_id = 0;
};

struct CommissionReport {
    std::string exec_id;
    std::optional<double> commission;
    std::string currency;
    std::optional<double> realized_pnl;
};

struct CurrentTime {
    int64_t seconds = 0;
};

// Top of book. A price comes with its size for bid, ask and last (and their delayed twins); TWS
// then repeats the size in a TICK_SIZE of its own.
struct TickPrice {
    int req_id = 0;
    int tick_type = 0;
    std::optional<double> price;
    std::optional<double> size;
    int attr_mask = 0;
};
struct TickSize {
    int req_id = 0;
    int tick_type = 0;
    std::optional<double> size;
};
// Whether a subscription's ticks are live (1), frozen (2), delayed (3) or delayed frozen (4).
struct MarketDataType {
    int req_id = 0;
    int type = 0;
};

// One row of a depth book: `position` counts from the best price of its side.
struct DepthRow {
    enum class Operation { Insert = 0, Update = 1, Delete = 2 };
    enum class Side { Ask = 0, Bid = 1 };
    int req_id = 0;
    int position = 0;
    std::string market_maker;  // MPID, or the exchange for SMART depth; empty from MARKET_DEPTH
    Operation operation = Operation::Insert;
    Side side = Side::Bid;
    std::optional<double> price;
    std::optional<double> size;
};

// A trade from a tick-by-tick "Last"/"AllLast" stream. Ticks of the other kinds (bid/ask,
// midpoint) are read by their layouts and come with `is_trade` false.
struct TickByTick {
    int req_id = 0;
    int tick_type = 0;  // 1 Last, 2 AllLast, 3 BidAsk, 4 MidPoint
    bool is_trade = false;
    int64_t time_s = 0;
    std::optional<double> price;
    std::optional<double> size;
    int mask = 0;
    std::string exchange;
    std::string special_conditions;
};

// A message id this client does not read; skipped by its length.
struct Unhandled {
    int msg_id = 0;
};

using Incoming = std::variant<OrderStatus, ErrorNotice, OpenOrder, NextValidId, ContractDetails, Execution,
                              ManagedAccounts, CurrentTime, ContractDataEnd, OpenOrderEnd, ExecutionDataEnd,
                              CommissionReport, PositionData, PositionEnd, AccountSummaryRow, AccountSummaryEnd,
                              SymbolSamples, PnL, TickPrice, TickSize, MarketDataType, DepthRow, TickByTick,
                              Unhandled>;

}  // namespace tallyvox::ibkr::tws
