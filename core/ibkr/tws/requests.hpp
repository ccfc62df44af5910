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

// Market data for a stock: streaming top of book (no generic ticks, not a snapshot), depth of
// `rows` rows a side (SMART depth gathers every exchange's book), and tick-by-tick "AllLast"
// trades. `market_data_type` is connection-wide: 1 live, 2 frozen, 3 delayed, 4 delayed frozen.
std::string req_mkt_data(int req_id, const StockContract& contract);
std::string cancel_mkt_data(int req_id);
std::string req_market_data_type(int market_data_type);
std::string req_mkt_depth(int req_id, const StockContract& contract, int rows, bool smart);
std::string cancel_mkt_depth(int req_id, bool smart);
std::string req_tick_by_tick_trades(int req_id, const StockContract& contract);
std::string cancel_tick_by_tick(int req_id);

// A plain stock order; every other attribute keeps the client default.
struct OrderTicket {
    int64_t order_id = 0;
    StockContract contract;
    std::string action;      // BUY or SELL
    double total_quantity = 0;
    std::string order_type;  // MKT or LMT
    std::optional<double> lmt_price;
    std::string tif;         // DAY, GTC, IOC, GTD
    std::string account;
    bool outside_rth = false;     // may fill before the open and after the close
    std::string good_till_date;   // with GTD: "yyyyMMdd HH:mm:ss" and a time zone, as TWS reads it
};
std::string place_order(const OrderTicket& ticket, int server_version);
std::string cancel_order(int64_t order_id, int server_version);

// Only printable ASCII (plus TAB, LF, CR) may go to TWS; official clients refuse anything else.
bool is_sendable_text(const std::string& text);

}  // namespace tallyvox::ibkr::tws
