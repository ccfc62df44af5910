/*
 * Translates between TWS's records and words and the program's own domain records. Nothing is
 * stored: each result depends on the arguments and on constant tables, so the functions can be
 * called in any order and from any thread. Incoming words go through a table and then a fallback
 * chosen by each function, so an unknown word still gives a value. An order is built from its
 * open-order record and optional status, after which apply_executions can lift its fill to what
 * the executions reported. notice_on_order and confirms_order give the two answers needed to
 * decide whether a notice ends an order.
 */
#include "core/ibkr/mapping.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <utility>

#include <date/tz.h>

#include "core/ascii_case.hpp"

namespace tallyvox::ibkr {

namespace {

// Compares by content and case, so "submitted" does not match "Submitted". The pointer leads into
// the table itself and stays valid as long as the table does; null means no row, and the caller
// picks the fallback.
template <class K, class V, size_t N>
const V* lookup(const std::pair<K, V> (&table)[N], std::string_view key) {
    for (const auto& [k, v] : table) {
        if (key == k) return &v;
    }
    return nullptr;
}

// The same scan for tables keyed by an enum code, used for the words sent to TWS.
template <class Code, class V, size_t N>
const V* lookup_code(const std::pair<Code, V> (&table)[N], Code key) {
    for (const auto& [k, v] : table) {
        if (key == k) return &v;
    }
    return nullptr;
}

// PreSubmitted is shown as Pending here although confirms_order counts it as taken by TWS; the two
// answer different questions and need not agree.
const std::pair<const char*, OrderStatus> kOrderStatusTable[] = {
    {"ApiPending", OrderStatus::Pending},     {"PendingSubmit", OrderStatus::Pending},
    {"PreSubmitted", OrderStatus::Pending},   {"Submitted", OrderStatus::Working},
    {"Filled", OrderStatus::Filled},          {"Cancelled", OrderStatus::Cancelled},
    {"ApiCancelled", OrderStatus::Cancelled}, {"Inactive", OrderStatus::Rejected},
};

const std::pair<const char*, OrderType> kOrderTypeTable[] = {
    {"MKT", OrderType::Market}, {"LMT", OrderType::Limit}, {"STP", OrderType::Stop}, {"STP LMT", OrderType::StopLimit},
};

// "DAY" needs no row, because tif_from_ibkr turns every word missing here into a day order.
const std::pair<const char*, TimeInForce> kTimeInForceTable[] = {
    {"GTC", TimeInForce::Gtc}, {"IOC", TimeInForce::Ioc}, {"GTD", TimeInForce::Gtd},
};

const std::pair<const char*, Side> kActionTable[] = {{"BUY", Side::Buy}};

// The other way, for orders sent. Only these order types go to TWS; everything else is refused
// before a client is needed.
const std::pair<OrderType, const char*> kOrderTypeToTwsTable[] = {{OrderType::Market, "MKT"},
                                                                  {OrderType::Limit, "LMT"}};
// Every other time in force is sent as a day order.
const std::pair<TimeInForce, const char*> kTimeInForceToTwsTable[] = {
    {TimeInForce::Gtc, "GTC"}, {TimeInForce::Ioc, "IOC"}, {TimeInForce::Gtd, "GTD"}};

// Notices with an order's id that leave the order as it is: warnings about it, and the answers
// to a cancel that did not go through.
const int kOrderKeepingNotices[] = {
    161,    // cancel attempted when the order is not in a cancellable state
    202,    // cancel acknowledged; the order's own status follows
    399,    // order held (for example until the session opens)
    404,    // shares for a short sale not yet located; the order is held
    2109,   // outsideRth ignored for this order
    2148,   // margin warning
    10148,  // cancel refused: the order is filled or already cancelled
};

// Notices that end an order even after TWS showed it working. Every other notice with an
// order's id that is not a warning ends the order only while TWS has not yet confirmed it: TWS
// sends many refusals (103, 110, 200, 321, 383, 435, ...) without any order record at all.
const int kOrderEndingNotices[] = {
    201,  // order rejected, the reason in the text
};

template <size_t N>
bool listed(const int (&table)[N], int code) {
    for (int listed_code : table) {
        if (listed_code == code) return true;
    }
    return false;
}

using MetricsField = std::optional<double> AccountMetrics::*;
// Ties each summary tag to the member it fills, so metrics_from_summary needs no code per tag. A
// field added here must also be copied in metrics_from_pnl, or it disappears from the metrics at
// the next P&L update.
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

// The pieces join into one string, so each line but the last must end with a comma. UnrealizedPnL
// and RealizedPnL, which kSummaryTagTable reads, are not named here: they belong to the ledger
// values that $LEDGER:ALL asks for.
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
    // Searching backwards from position 0 tests only the start of the code: "DU123" is a paper
    // account, "U123" is not.
    a.paperMoney = code.rfind("DU", 0) == 0;
    a.currency = "USD";
    return a;
}

Coded<OrderStatus> normalize_order_status(std::string_view tws_status) {
    if (const auto* mapped = lookup(kOrderStatusTable, tws_status)) return *mapped;
    // A status without a row is upper-cased first: "PendingCancel" is looked up as
    // "PENDINGCANCEL".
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

// Null means the order cannot be sent. Stop and stop-limit orders are recognised when TWS reports
// them, but have no row in the sending table and so give null here.
const char* order_type_to_ibkr(const Coded<OrderType>& order_type) {
    if (order_type.code == OrderType::Other) return nullptr;
    if (const auto* mapped = lookup_code(kOrderTypeToTwsTable, order_type.code)) return *mapped;
    return nullptr;
}

// Unlike order_type_to_ibkr this never returns null, so its result can go straight into a ticket.
const char* tif_to_ibkr(const Coded<TimeInForce>& tif) {
    if (tif.code == TimeInForce::Other) return "DAY";
    if (const auto* mapped = lookup_code(kTimeInForceToTwsTable, tif.code)) return *mapped;
    return "DAY";
}

const char* action_to_ibkr(const Coded<Side>& side) { return side == Side::Buy ? "BUY" : "SELL"; }

// `status` may be null when TWS has sent only the open order. The status word then comes from the
// order's own state, and the fill quantities and average price are not set.
Order order_from_ibkr(const tws::OpenOrder& oo, const tws::OrderStatus* status) {
    Order o;
    o.account = oo.order.account;
    o.orderId = std::to_string(oo.order.order_id);
    // The open order's permanent id wins, then the status's: 0 and 55 give 55. If neither has one,
    // 0 goes into the key, as in order_from_ticket.
    const int64_t perm_id = oo.order.perm_id != 0 ? oo.order.perm_id : status ? status->perm_id : 0;
    o.orderChainId = order_key(perm_id, oo.order.client_id, oo.order.order_id);
    o.instrument = oo.contract.symbol;
    o.side = side_from_ibkr(oo.order.action);
    o.type = order_type_from_ibkr(oo.order.order_type);
    o.tif = tif_from_ibkr(oo.order.tif);
    o.timeInForce = o.tif;
    o.status = normalize_order_status(status ? status->status : oo.state.status);
    o.quantity = oo.order.total_quantity;
    o.limitPrice = oo.order.lmt_price;
    if (status) {
        // An average of 0 means nothing has filled yet, so the price stays unset instead of
        // showing as a fill at 0.
        if (status->avg_fill_price && *status->avg_fill_price > 0) o.averagePrice = status->avg_fill_price;
        o.filledQuantity = status->filled;
        o.remainingQuantity = status->remaining;
    }
    return o;
}

// No TWS record exists at this point, so the key is made with permanent id 0, and the status and
// fill fields are left for the caller.
Order order_from_ticket(const tws::OrderTicket& t, int client_id) {
    Order o;
    o.account = t.account;
    o.orderId = std::to_string(t.order_id);
    o.orderChainId = order_key(0, client_id, t.order_id);
    o.instrument = t.contract.symbol;
    o.side = side_from_ibkr(t.action);
    o.type = order_type_from_ibkr(t.order_type);
    o.tif = tif_from_ibkr(t.tif);
    o.timeInForce = o.tif;
    o.quantity = t.total_quantity;
    o.limitPrice = t.lmt_price;
    return o;
}

std::optional<std::string> execution_time_to_iso(std::string_view tws_time) {
    const std::string text(tws_time);
    std::istringstream in(text);
    date::local_seconds local;
    // The UTC form has "-" at index 8 where the zoned form has a space. "20260105-15:00:00" is
    // exactly 17 characters long, and the length test also keeps the index within the text.
    if (text.size() >= 17 && text[8] == '-') {
        date::sys_seconds utc;
        in >> date::parse("%Y%m%d-%H:%M:%S", utc);
        if (in.fail()) return std::nullopt;
        return date::format("%Y-%m-%dT%H:%M:%SZ", utc);
    }
    in >> date::parse("%Y%m%d %H:%M:%S", local);
    if (in.fail()) return std::nullopt;
    std::string zone;
    in >> zone;
    try {
        // A text without a zone is read as New York time. "20260105 10:00:00 US/Eastern" is five
        // hours behind UTC and becomes "2026-01-05T15:00:00Z".
        const date::time_zone* tz = date::locate_zone(zone.empty() ? "America/New_York" : zone);
        // When clocks go back, an hour occurs twice and a plain conversion would throw. The
        // earlier reading is taken: 01:30 in New York that night becomes 05:30 UTC, not 06:30.
        return date::format("%Y-%m-%dT%H:%M:%SZ", tz->to_sys(local, date::choose::earliest));
    } catch (const std::exception&) {
        return std::nullopt;  // a zone the tz database does not know
    }
}

// Executions can only raise the fill, never lower it, so a late or partial report cannot undo a
// newer status. The time is taken even when the quantities are not.
void apply_executions(Order& order, const ExecutionsSeen& seen) {
    if (seen.time) order.transactionTime = seen.time;
    // With 60 already filled, a cumulative 40 or 60 stops here; 80 goes on. An unset fill counts
    // as 0.
    if (!seen.cum_qty || *seen.cum_qty <= order.filledQuantity.value_or(0)) return;
    order.filledQuantity = seen.cum_qty;
    // An order for 100 with 60 executed has 40 remaining; the floor at 0 covers executions that
    // exceed the known quantity.
    if (order.quantity) order.remainingQuantity = std::max(0.0, *order.quantity - *seen.cum_qty);
    if (seen.avg_price && *seen.avg_price > 0) order.averagePrice = seen.avg_price;
}

// The ending list is tested first, so its codes win over any warning range. 201 gives Ends, 202
// gives Keeps, and a refusal such as 110 gives EndsUnconfirmed.
NoticeOnOrder notice_on_order(int code) {
    if (listed(kOrderEndingNotices, code)) return NoticeOnOrder::Ends;
    if (tws::is_warning_code(code) || listed(kOrderKeepingNotices, code)) return NoticeOnOrder::Keeps;
    return NoticeOnOrder::EndsUnconfirmed;
}

// Every word outside these four confirms the order, including Cancelled and words this program
// does not know.
bool confirms_order(std::string_view tws_status) {
    return !(tws_status.empty() || tws_status == "ApiPending" || tws_status == "PendingSubmit" ||
             tws_status == "Inactive");
}

namespace {

struct IbLinkWords {
    tws::IbLink link;
    int code;  // 0: any code of the kind
    bool up;
    const char* reason;
};
// The first matching row wins, so a row with a specific code must stand before the 0 row of its
// kind. A Lost notice with 1100 passes over the 2110 row and takes the general one.
constexpr IbLinkWords kIbLinkWords[] = {
    {tws::IbLink::Lost, 2110, false, "TWS lost its connection to IB's servers (2110)"},
    {tws::IbLink::Lost, 0, false, "IB connection lost (1100)"},
    {tws::IbLink::RestoredDataLost, 0, true, "IB connection restored, market data lost (1101)"},
    {tws::IbLink::RestoredDataKept, 2106, true, "IB data farm connection restored (2106)"},
    {tws::IbLink::RestoredDataKept, 0, true, "IB connection restored, data kept (1102)"},
};

}  // namespace

std::optional<events::BrokerLink> broker_link_from(const tws::ErrorNotice& notice) {
    const auto link = tws::ib_link_of(notice);
    if (!link) return std::nullopt;
    for (const auto& words : kIbLinkWords) {
        if (words.link == *link && (words.code == 0 || words.code == notice.code)) {
            return events::BrokerLink{words.up, words.reason};
        }
    }
    return std::nullopt;
}

Position position_from_ibkr(const tws::PositionData& r) {
    Position p;
    // The account is part of the id because two accounts can hold the same contract: contract 42
    // in DU1 gives "DU1-42".
    p.uid = r.account + "-" + std::to_string(r.contract.con_id);
    p.accountId = r.account;
    p.positionKey = PositionKey{std::to_string(r.contract.con_id), r.contract.symbol};
    p.symbol = r.contract.symbol;
    p.quantity = r.position;
    if (r.avg_cost) {
        // The cost is positive for short positions too: -100 at 12.5 gives 1250, while the
        // quantity keeps its sign. Without an average cost, both cost fields stay unset.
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
        // A tag that did not arrive leaves its field unset, which keeps "unknown" apart from 0;
        // tags without a row are ignored.
        if (it != values.end()) m.*field = it->second;
    }
    return m;
}

// The summary's own open and closed P&L are left out on purpose of freshness: those fields come
// from the update alone. Without a summary, only the three P&L fields are filled.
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
    // A missing realized figure counts as 0, while the other two are passed on as they came.
    m.dayClosedPl = update.realized.value_or(0.0);
    m.dayNetPl = update.daily;
    return m;
}

}  // namespace tallyvox::ibkr
