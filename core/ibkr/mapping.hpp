#pragma once
// TWS API records onto the domain records, through named tables.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/broker_event.hpp"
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
// "GTC" and "IOC"; everything else is sent as "DAY".
const char* tif_to_ibkr(const Coded<TimeInForce>& tif);
// "BUY" for a buy, "SELL" for anything else.
const char* action_to_ibkr(const Coded<Side>& side);
Order order_from_ibkr(const tws::OpenOrder& open_order, const tws::OrderStatus* status);
// The order as this program sent it, for when TWS refuses it before sending any record.
Order order_from_ticket(const tws::OrderTicket& ticket);
// True for the notices after which TWS keeps no order: the order counts as rejected.
bool notice_ends_order(int code);
// TWS's notice about its own link to IB (1100, 1101, 1102) as the trader reads it; nothing for
// any other notice.
std::optional<events::BrokerLink> broker_link_from(const tws::ErrorNotice& notice);
Position position_from_ibkr(const tws::PositionData& record);
// Metrics from the summary values stored by tag; none when no tag arrived.
std::optional<AccountMetrics> metrics_from_summary(const std::map<std::string, double>& values);
// A P&L update on top of a fresh summary (which may be absent).
AccountMetrics metrics_from_pnl(const std::optional<AccountMetrics>& summary, const tws::PnL& update);

}  // namespace tallyvox::ibkr
