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
std::string execution_data(int version, int req_id, const SimOrder& o, const std::string& exec_id, double shares,
                           double price);
std::string execution_data_end(int req_id);
std::string commission_report(const std::string& exec_id, double commission);

}  // namespace tallyvox::sim::tws
