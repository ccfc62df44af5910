#pragma once
// Outgoing requests, encoded for the negotiated server version. Each returns the payload
// (without its length prefix).
#include <cstdint>
#include <optional>
#include <string>

namespace tallyvox::ibkr::tws {

// "API\0" followed by the framed version range "v{min}..{max}" ("v{n}" when both are equal).
std::string handshake_bytes(int min_version, int max_version);

std::string start_api(int client_id);
std::string req_managed_accounts();
std::string req_current_time();
std::string req_positions();
std::string cancel_positions();
std::string req_all_open_orders();
std::string req_account_summary(int req_id, const std::string& group, const std::string& tags);
std::string cancel_account_summary(int req_id);
std::string req_pnl(int req_id, const std::string& account, const std::string& model_code);
std::string cancel_pnl(int req_id);
std::string req_matching_symbols(int req_id, const std::string& pattern);

// A stock contract: symbol, STK, routed through `exchange` in `currency`.
struct StockContract {
    std::string symbol;
    std::string exchange = "SMART";
    std::string currency = "USD";
};
std::string req_contract_details(int req_id, const StockContract& contract);

// A plain stock order; every other attribute keeps the client default.
struct OrderTicket {
    int64_t order_id = 0;
    StockContract contract;
    std::string action;      // BUY or SELL
    double total_quantity = 0;
    std::string order_type;  // MKT or LMT
    std::optional<double> lmt_price;
    std::string tif;         // DAY, GTC, IOC
    std::string account;
};
std::string place_order(const OrderTicket& ticket, int server_version);
std::string cancel_order(int64_t order_id, int server_version);

// Only printable ASCII (plus TAB, LF, CR) may go to TWS; official clients refuse anything else.
bool is_sendable_text(const std::string& text);

}  // namespace tallyvox::ibkr::tws
