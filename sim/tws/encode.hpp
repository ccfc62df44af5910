/*
 * Declares one builder per outgoing message; each returns the payload as a string and sends
 * nothing. The simulator adds the length prefix when it hands the result to a session's send, so
 * writing a result raw would break the framing. Where a builder takes a version, callers pass the
 * one negotiated with the receiving session, so a broadcast has to build such messages anew for
 * each session.
 */
#pragma once
// The messages the simulated TWS sends, in the layout of the negotiated server version.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/tws/world.hpp"

namespace tallyvox::sim::tws {

std::string handshake_reply(int version, const std::string& connection_time);
std::string managed_accounts(const std::vector<std::string>& accounts);
std::string next_valid_id(int64_t order_id);
std::string error_message(int version, int64_t id, int code, const std::string& text);
std::string current_time(int64_t seconds);
std::string position_data(const SimPosition& p);
std::string position_end();
std::string open_order(int version, const SimOrder& o);
std::string order_status(const SimOrder& o);
std::string open_order_end();
std::string account_summary(int req_id, const SummaryRow& row);
std::string account_summary_end(int req_id);
std::string pnl(int req_id, const PnlValues& values);
std::string symbol_samples(int version, int req_id, const std::vector<SimContract>& matches);
std::string contract_data(int req_id, const SimContract& c);
std::string contract_data_end(int req_id);
// A fill reported as it happens carries req_id -1, since no execution request asked for it.
std::string execution_data(int version, int req_id, const SimOrder& o, const std::string& exec_id, double shares,
                           double price);
std::string execution_data_end(int req_id);
// Uses the exec_id of the execution it belongs to, which is how a client can pair the two.
std::string commission_report(const std::string& exec_id, double commission);

// Market data; the same layout at every version of the window.
std::string tick_price(int req_id, int tick_type, double price, double size, int attr_mask);
std::string tick_size(int req_id, int tick_type, double size);
std::string market_data_type(int req_id, int type);
struct SimDepthRow {
    int position = 0;
    std::string market_maker;  // only in MARKET_DEPTH_L2
    int operation = 0;         // 0 insert, 1 update, 2 delete
    int side = 1;              // 0 ask, 1 bid
    double price = 0;
    double size = 0;
};
std::string market_depth(int req_id, const SimDepthRow& row);
std::string market_depth_l2(int req_id, const SimDepthRow& row, bool smart);
std::string tick_by_tick_trade(int req_id, int tick_type, int64_t time_s, double price, double size, int mask,
                               const std::string& exchange);

}  // namespace tallyvox::sim::tws
