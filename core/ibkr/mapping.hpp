#pragma once
// TWS API records onto the domain records, through named tables.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/broker_event.hpp"
#include "core/ibkr/order_keys.hpp"
#include "core/ibkr/tws/client.hpp"
#include "core/ibkr/tws/messages.hpp"
#include "core/ibkr/tws/requests.hpp"
#include "core/types.hpp"

namespace tallyvox::ibkr {

// The 30 tags the account-summary request names, joined with ",".
extern const char* const kSummaryTags;

Account account_from_ibkr(const std::string& code);
// "Submitted" -> working, ...; other TWS statuses upper-cased, as the page's words.
Coded<OrderStatus> normalize_order_status(std::string_view tws_status);
// "MKT" -> market, ...; other TWS types kept as they came.
Coded<OrderType> order_type_from_ibkr(std::string_view tws_type);
// "GTC", "IOC", "GTD" kept; everything else is a day order.
Coded<TimeInForce> tif_from_ibkr(std::string_view tws_tif);
// "BUY" is a buy, any other action a sell.
Coded<Side> side_from_ibkr(std::string_view tws_action);
// For orders sent, in TWS's words: market -> "MKT", limit -> "LMT", nothing for other types.
const char* order_type_to_ibkr(const Coded<OrderType>& order_type);
// "GTC", "IOC" and "GTD" (which goes with its date); everything else is sent as "DAY".
const char* tif_to_ibkr(const Coded<TimeInForce>& tif);
// "BUY" for a buy, "SELL" for anything else.
const char* action_to_ibkr(const Coded<Side>& side);
// `orderId` is TWS's order id; `orderChainId` the order's key (order_keys.hpp).
Order order_from_ibkr(const tws::OpenOrder& open_order, const tws::OrderStatus* status);
// The order as this program's client `client_id` sent it, for when TWS refuses it before
// sending any record.
Order order_from_ticket(const tws::OrderTicket& ticket, int client_id);
// An execution's time as TWS writes it ("20260105 10:00:00 US/Eastern", or "20260105-15:00:00"
// in UTC) as the UTC text "%Y-%m-%dT%H:%M:%SZ"; none when it cannot be read.
std::optional<std::string> execution_time_to_iso(std::string_view tws_time);
// What the executions of an order said so far: TWS may report a fast fill before (or without)
// the status that says so.
struct ExecutionsSeen {
    std::optional<double> cum_qty;
    std::optional<double> avg_price;
    std::optional<std::string> time;  // of the latest, in UTC
};
void apply_executions(Order& order, const ExecutionsSeen& seen);
// What a notice with an order's id does to that order.
enum class NoticeOnOrder {
    Keeps,            // a warning, or a cancel that did not go through
    EndsUnconfirmed,  // a refusal: ends the order unless TWS already showed it working
    Ends,             // a rejection, whatever TWS showed before
};
NoticeOnOrder notice_on_order(int code);
// True for a TWS status that shows TWS took the order (PreSubmitted, Submitted, Filled, ...);
// false for one still on its way (ApiPending, PendingSubmit) or refused (Inactive).
bool confirms_order(std::string_view tws_status);
// TWS's notice about its own link to IB (1100, 1101, 1102) as the trader reads it; nothing for
// any other notice.
std::optional<events::BrokerLink> broker_link_from(const tws::ErrorNotice& notice);
Position position_from_ibkr(const tws::PositionData& record);
// Metrics from the summary values stored by tag; none when no tag arrived.
std::optional<AccountMetrics> metrics_from_summary(const std::map<std::string, double>& values);
// A P&L update on top of a fresh summary (which may be absent).
AccountMetrics metrics_from_pnl(const std::optional<AccountMetrics>& summary, const tws::PnL& update);

}  // namespace tallyvox::ibkr
