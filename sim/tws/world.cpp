/*
 * Builds ready-made worlds for the simulated TWS: a shared list of six US stocks, account rows
 * worked out from one net liquidation figure, and either a set of positions and orders or none.
 * Each builder fills a fresh World and returns it by value, so a caller may change its copy
 * freely. Positions and orders refer to stocks by con_id and repeat the symbol by hand, so both
 * must agree with the contract list.
 */
#include "sim/tws/world.hpp"

namespace tallyvox::sim::tws {

namespace {

// Days are separated by semicolons; each is a start-end pair of date:time stamps, or a date marked
// CLOSED.
const char* kHours = "20260105:0400-20260105:2000;20260106:0400-20260106:2000;20260110:CLOSED";
const char* kLiquid = "20260105:0930-20260105:1600;20260106:0930-20260106:1600;20260110:CLOSED";

std::vector<SimContract> us_stocks() {
    return {
        {265598, "AAPL", "NASDAQ", "APPLE INC", "APPLE INC", "Technology", 0.01, 150.00, kHours, kLiquid},
        {272093, "MSFT", "NASDAQ", "MICROSOFT CORP", "MICROSOFT CORP", "Technology", 0.01, 410.00, kHours, kLiquid},
        {76792991, "TSLA", "NASDAQ", "TESLA INC", "TESLA INC", "Consumer, Cyclical", 0.01, 250.00, kHours, kLiquid},
        {756733, "SPY", "ARCA", "SPDR S&P 500 ETF TRUST", "SPDR S&P 500 ETF TRUST", "Funds", 0.01, 590.00, kHours,
         kLiquid},
        {4815747, "NVDA", "NASDAQ", "NVIDIA CORP", "NVIDIA CORP", "Technology", 0.01, 130.00, kHours, kLiquid},
        {9579970, "AAL", "NASDAQ", "AMERICAN AIRLINES GROUP INC", "AMERICAN AIRLINES GROUP INC",
         "Consumer, Cyclical", 0.01, 17.50, kHours, kLiquid},
    };
}

// Appends one account's rows to those already in the world, so it can run once per account. With
// net_liq 100000, cash is 60000 and positions 40000, which add up to the whole; excess liquidity
// is 100000 - 8000 = 92000, which agrees with the fixed cushion of 0.92.
void add_summary(World& w, const std::string& account, double net_liq) {
    // Values travel as text; std::to_string writes six decimals, so 100000 becomes
    // "100000.000000". Rows that are not money pass an empty currency.
    auto row = [&](const char* tag, std::string value, const char* ccy = "USD") {
        w.summary.push_back({account, tag, std::move(value), ccy});
    };
    row("AccountType", "INDIVIDUAL", "");
    row("NetLiquidation", std::to_string(net_liq));
    row("TotalCashValue", std::to_string(net_liq * 0.6));
    row("SettledCash", std::to_string(net_liq * 0.6));
    row("BuyingPower", std::to_string(net_liq * 4));
    row("EquityWithLoanValue", std::to_string(net_liq));
    row("GrossPositionValue", std::to_string(net_liq * 0.4));
    row("InitMarginReq", std::to_string(net_liq * 0.1));
    row("MaintMarginReq", std::to_string(net_liq * 0.08));
    row("AvailableFunds", std::to_string(net_liq * 0.9));
    row("ExcessLiquidity", std::to_string(net_liq * 0.92));
    row("Cushion", "0.92", "");
    row("DayTradesRemaining", "-1", "");
    row("Leverage", "0.4", "");
    // The same four amounts appear under both BASE and USD, so the two sets must stay equal.
    for (const char* ccy : {"BASE", "USD"}) {
        w.ledger.push_back({account, "CashBalance", std::to_string(net_liq * 0.6), ccy});
        w.ledger.push_back({account, "UnrealizedPnL", "125.5", ccy});
        w.ledger.push_back({account, "RealizedPnL", "-20.25", ccy});
        w.ledger.push_back({account, "NetLiquidationByCurrency", std::to_string(net_liq), ccy});
    }
}

}  // namespace

World paper_world() {
    World w;
    w.accounts = {"DU1234567", "U7654321"};
    w.contracts = us_stocks();
    // The rows cover a long, a short and a zero position, and a second account.
    w.positions = {
        {"DU1234567", 265598, "AAPL", "100", 145.25},
        {"DU1234567", 76792991, "TSLA", "-100", 12.5},
        {"DU1234567", 272093, "MSFT", "0", 400.0},
        {"U7654321", 756733, "SPY", "10", 580.0},
    };
    SimOrder working;
    working.order_id = 7;
    working.client_id = 0;
    working.perm_id = 1'000'000'000;
    working.account = "DU1234567";
    working.con_id = 272093;
    working.symbol = "MSFT";
    working.action = "BUY";
    working.quantity = 5;
    working.order_type = "LMT";
    working.lmt_price = 380.0;
    working.tif = "GTC";
    working.status = "Submitted";
    w.orders.push_back(working);
    // The working order above already uses id 7, so the next free one is 8. Its perm_id likewise
    // sits one below the default next_perm_id.
    w.next_order_id = 8;
    add_summary(w, "DU1234567", 100000);
    add_summary(w, "U7654321", 25000);
    // Unrealized and realized repeat the figures in the ledger rows from add_summary.
    w.pnl = {250.75, 125.5, -20.25};
    return w;
}

World empty_paper_world(const std::string& account) {
    World w;
    w.accounts = {account};
    w.contracts = us_stocks();
    add_summary(w, account, 50000);
    // Explicit zeros, because a default PnlValues holds no values at all.
    w.pnl = {0.0, 0.0, 0.0};
    return w;
}

}  // namespace tallyvox::sim::tws
