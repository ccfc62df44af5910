#include "core/ibkr/mapping.hpp"

#include <cmath>
#include <utility>

#include "core/ascii_case.hpp"

namespace tallyvox::ibkr {

namespace {

template <class K, class V, size_t N>
const V* lookup(const std::pair<K, V> (&table)[N], std::string_view key) {
    for (const auto& [k, v] : table) {
        if (key == k) return &v;
    }
    return nullptr;
}

template <class Code, class V, size_t N>
const V* lookup_code(const std::pair<Code, V> (&table)[N], Code key) {
    for (const auto& [k, v] : table) {
        if (key == k) return &v;
    }
    return nullptr;
}

const std::pair<const char*, OrderStatus> kOrderStatusTable[] = {
    {"ApiPending", OrderStatus::Pending},     {"PendingSubmit", OrderStatus::Pending},
    {"PreSubmitted", OrderStatus::Pending},   {"Submitted", OrderStatus::Working},
    {"Filled", OrderStatus::Filled},          {"Cancelled", OrderStatus::Cancelled},
    {"ApiCancelled", OrderStatus::Cancelled}, {"Inactive", OrderStatus::Rejected},
};

const std::pair<const char*, OrderType> kOrderTypeTable[] = {
    {"MKT", OrderType::Market}, {"LMT", OrderType::Limit}, {"STP", OrderType::Stop}, {"STP LMT", OrderType::StopLimit},
};

const std::pair<const char*, TimeInForce> kTimeInForceTable[] = {
    {"GTC", TimeInForce::Gtc}, {"IOC", TimeInForce::Ioc}, {"GTD", TimeInForce::Gtd},
};

const std::pair<const char*, Side> kActionTable[] = {{"BUY", Side::Buy}};

// The other way, for orders sent. Only these order types go to TWS; everything else is refused
// before a client is needed.
const std::pair<OrderType, const char*> kOrderTypeToTwsTable[] = {{OrderType::Market, "MKT"},
                                                                  {OrderType::Limit, "LMT"}};
// Every other time in force is sent as a day order.
const std::pair<TimeInForce, const char*> kTimeInForceToTwsTable[] = {{TimeInForce::Gtc, "GTC"},
                                                                      {TimeInForce::Ioc, "IOC"}};

// Notices that end an order. For 103, 321 and 435 TWS sends no order record at all.
const int kOrderEndingNotices[] = {
    201,  // order rejected, the reason in the text
    103,  // duplicate order id
    321,  // request refused: a read-only API (IB Gateway's default), an account missing, ...
    435,  // no account given
};

using MetricsField = std::optional<double> AccountMetrics::*;
const std::pair<const char*, MetricsField> kSummaryTagTable[] = {
    {"AvailableFunds", &AccountMetrics::availableFunds},
    {"UnrealizedPnL", &AccountMetrics::openPl},
    {"EquityWithLoanValue", &AccountMetrics::equity},
    {"InitMarginReq", &AccountMetrics::initialMargin},
    {"MaintMarginReq", &AccountMetrics::maintenanceMargin},
    {"NetLiquidation", &AccountMetrics::netLiquidation},
    {"TotalCashValue", &AccountMetrics::cashWithoutLoan},
    {"BuyingPower", &AccountMetrics::stockBuyingPower},
    {"RealizedPnL", &AccountMetrics::dayClosedPl},
};

}  // namespace

const char* const kSummaryTags =
    "AccountType,NetLiquidation,TotalCashValue,SettledCash,AccruedCash,BuyingPower,EquityWithLoanValue,"
    "PreviousEquityWithLoanValue,GrossPositionValue,RegTEquity,RegTMargin,SMA,InitMarginReq,MaintMarginReq,"
    "AvailableFunds,ExcessLiquidity,Cushion,FullInitMarginReq,FullMaintMarginReq,FullAvailableFunds,"
    "FullExcessLiquidity,LookAheadNextChange,LookAheadInitMarginReq,LookAheadMaintMarginReq,"
    "LookAheadAvailableFunds,LookAheadExcessLiquidity,HighestSeverity,DayTradesRemaining,Leverage,$LEDGER:ALL";

Account account_from_ibkr(const std::string& code) {
    Account a;
    a.id = code;
    a.accountCode = code;
    a.paperMoney = code.rfind("DU", 0) == 0;
    a.currency = "USD";
    return a;
}

Coded<OrderStatus> normalize_order_status(std::string_view tws_status) {
    if (const auto* mapped = lookup(kOrderStatusTable, tws_status)) return *mapped;
    return from_page_word<OrderStatus>(ascii_upper(tws_status));
}

Coded<OrderType> order_type_from_ibkr(std::string_view tws_type) {
    if (const auto* mapped = lookup(kOrderTypeTable, tws_type)) return *mapped;
    return Coded<OrderType>::other(std::string(tws_type));
}

Coded<TimeInForce> tif_from_ibkr(std::string_view tws_tif) {
    if (const auto* mapped = lookup(kTimeInForceTable, tws_tif)) return *mapped;
    return TimeInForce::Day;
}

Coded<Side> side_from_ibkr(std::string_view tws_action) {
    if (const auto* mapped = lookup(kActionTable, tws_action)) return *mapped;
    return Side::Sell;
}

const char* order_type_to_ibkr(const Coded<OrderType>& order_type) {
    if (order_type.code == OrderType::Other) return nullptr;
    if (const auto* mapped = lookup_code(kOrderTypeToTwsTable, order_type.code)) return *mapped;
    return nullptr;
}

const char* tif_to_ibkr(const Coded<TimeInForce>& tif) {
    if (tif.code == TimeInForce::Other) return "DAY";
    if (const auto* mapped = lookup_code(kTimeInForceToTwsTable, tif.code)) return *mapped;
    return "DAY";
}

const char* action_to_ibkr(const Coded<Side>& side) { return side == Side::Buy ? "BUY" : "SELL"; }

Order order_from_ibkr(const tws::OpenOrder& oo, const tws::OrderStatus* status) {
    Order o;
    o.account = oo.order.account;
    o.orderId = std::to_string(oo.order.order_id);
    o.orderChainId = o.orderId;
    o.instrument = oo.contract.symbol;
    o.side = side_from_ibkr(oo.order.action);
    o.type = order_type_from_ibkr(oo.order.order_type);
    o.tif = tif_from_ibkr(oo.order.tif);
    o.timeInForce = o.tif;
    o.status = normalize_order_status(status ? status->status : oo.state.status);
    o.quantity = oo.order.total_quantity;
    o.limitPrice = oo.order.lmt_price;
    if (status) {
        if (status->avg_fill_price && *status->avg_fill_price > 0) o.averagePrice = status->avg_fill_price;
        o.filledQuantity = status->filled;
        o.remainingQuantity = status->remaining;
    }
    return o;
}

Order order_from_ticket(const tws::OrderTicket& t) {
    Order o;
    o.account = t.account;
    o.orderId = std::to_string(t.order_id);
    o.orderChainId = o.orderId;
    o.instrument = t.contract.symbol;
    o.side = side_from_ibkr(t.action);
    o.type = order_type_from_ibkr(t.order_type);
    o.tif = tif_from_ibkr(t.tif);
    o.timeInForce = o.tif;
    o.quantity = t.total_quantity;
    o.limitPrice = t.lmt_price;
    return o;
}

bool notice_ends_order(int code) {
    for (int ending : kOrderEndingNotices) {
        if (code == ending) return true;
    }
    return false;
}

namespace {

struct IbLinkWords {
    tws::IbLink link;
    bool up;
    const char* reason;
};
constexpr IbLinkWords kIbLinkWords[] = {
    {tws::IbLink::Lost, false, "IB connection lost (1100)"},
    {tws::IbLink::RestoredDataLost, true, "IB connection restored, market data lost (1101)"},
    {tws::IbLink::RestoredDataKept, true, "IB connection restored, data kept (1102)"},
};

}  // namespace

std::optional<events::BrokerLink> broker_link_from(const tws::ErrorNotice& notice) {
    const auto link = tws::ib_link_of(notice);
    if (!link) return std::nullopt;
    for (const auto& words : kIbLinkWords) {
        if (words.link == *link) return events::BrokerLink{words.up, words.reason};
    }
    return std::nullopt;
}

Position position_from_ibkr(const tws::PositionData& r) {
    Position p;
    p.uid = r.account + "-" + std::to_string(r.contract.con_id);
    p.accountId = r.account;
    p.positionKey = PositionKey{std::to_string(r.contract.con_id), r.contract.symbol};
    p.symbol = r.contract.symbol;
    p.quantity = r.position;
    if (r.avg_cost) {
        p.cost = std::fabs(r.position) * *r.avg_cost;
        p.costBasis = r.avg_cost;
    }
    return p;
}

std::optional<AccountMetrics> metrics_from_summary(const std::map<std::string, double>& values) {
    if (values.empty()) return std::nullopt;
    AccountMetrics m;
    for (const auto& [tag, field] : kSummaryTagTable) {
        auto it = values.find(tag);
        if (it != values.end()) m.*field = it->second;
    }
    return m;
}

AccountMetrics metrics_from_pnl(const std::optional<AccountMetrics>& summary, const tws::PnL& update) {
    AccountMetrics m;
    if (summary) {
        m.availableFunds = summary->availableFunds;
        m.equity = summary->equity;
        m.initialMargin = summary->initialMargin;
        m.maintenanceMargin = summary->maintenanceMargin;
        m.netLiquidation = summary->netLiquidation;
        m.cashWithoutLoan = summary->cashWithoutLoan;
        m.stockBuyingPower = summary->stockBuyingPower;
    }
    m.openPl = update.unrealized;
    m.dayClosedPl = update.realized.value_or(0.0);
    m.dayNetPl = update.daily;
    return m;
}

}  // namespace tallyvox::ibkr
