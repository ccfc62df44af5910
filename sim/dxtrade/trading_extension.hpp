#pragma once
// The trading desk installed into the simulated DXtrade server, so that a person (or a test) can
// trade against it: orders, positions and P&L that follow the streamed quotes, depth and
// time-and-sales, symbol search and instrument details, and the short-locate service.
#include <chrono>

#include "sim/dxtrade/simulator.hpp"
#include "sim/dxtrade/trading_desk.hpp"

namespace tallyvox::sim {

// Mounts the desk's routes; the accounts, instruments, quotes and opening positions come from
// the simulator's state. The desk ticks every 500 ms on a thread of its own. Installing twice
// changes nothing.
void install_trading_routes(Simulator& sim);

// The desk installed into `sim` (tests: scripted answers, pinned quotes).
SimTradingDesk& trading_desk(Simulator& sim);
// Changes the automatic tick; zero pauses it (tests tick by hand).
void set_trading_tick(Simulator& sim, std::chrono::milliseconds interval);
// One tick now: quotes taken from the simulator's state, then fills, offers, expiries.
void trading_tick(Simulator& sim);

}  // namespace tallyvox::sim
