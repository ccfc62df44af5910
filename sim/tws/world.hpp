#pragma once
// What the simulated paper TWS holds: accounts, positions, orders, contracts and account values.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tallyvox::sim::tws {

struct SimContract {
    int64_t con_id = 0;
    std::string symbol;
    std::string primary_exchange;
    std::string description;  // as in symbol search (company name)
    std::string long_name;
    std::string industry;
    double min_tick = 0.01;
    double price = 0;  // where market orders fill
    std::string trading_hours;
    std::string liquid_hours;
};

struct SimPosition {
    std::string account;
    int64_t con_id = 0;
    std::string symbol;
    std::string position;  // as sent ("100", "-50", "0.5")
    double avg_cost = 0;
};

struct SimOrder {
    int64_t order_id = 0;
    int client_id = 0;
    int64_t perm_id = 0;
    std::string account;
    int64_t con_id = 0;
    std::string symbol;
    std::string action;      // BUY / SELL
    double quantity = 0;
    std::string order_type;  // MKT, LMT, STP, STP LMT...
    std::optional<double> lmt_price;
    std::optional<double> aux_price;
    std::string tif = "DAY";
    std::string status = "PreSubmitted";
    double filled = 0;
    double avg_fill_price = 0;
    double last_fill_price = 0;

    bool active() const { return status != "Filled" && status != "Cancelled" && status != "ApiCancelled"; }
};

struct SummaryRow {
    std::string account;
    std::string tag;
    std::string value;
    std::string currency;
};

struct PnlValues {
    std::optional<double> daily;
    std::optional<double> unrealized;
    std::optional<double> realized;
};

struct World {
    std::vector<std::string> accounts;
    std::vector<SimContract> contracts;
    std::vector<SimPosition> positions;
    std::vector<SimOrder> orders;
    std::vector<SummaryRow> summary;  // plain tags
    std::vector<SummaryRow> ledger;   // rows of $LEDGER:ALL
    PnlValues pnl;                                 // every account's, unless listed below
    std::map<std::string, PnlValues> account_pnl;  // accounts with P&L of their own
    // TWS's precautionary size limit (shares per order); larger orders are refused with 383.
    // Zero: no limit.
    double precautionary_size_limit = 0;
    int64_t next_order_id = 1;
    int64_t next_perm_id = 1'000'000'001;
    int64_t next_exec_id = 1;
};

// A paper account DU1234567 and a live account U7654321, a few positions, one working order,
// summary and ledger rows, and a handful of US stocks.
World paper_world();
// A paper account with nothing: no positions, no orders.
World empty_paper_world(const std::string& account = "DU1111111");

}  // namespace tallyvox::sim::tws
