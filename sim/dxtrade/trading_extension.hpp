#pragma once
// The trading desk installed into the simulated DXtrade server, so that a person (or a test) can
// trade against it: orders, positions and P&L that follow the streamed quotes, depth and
// time-and-sales, symbol search and instrument details, and the short-locate service.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "sim/dxtrade/simulator.hpp"
#include "sim/dxtrade/trading_desk.hpp"

namespace tallyvox::sim {

// The desk, its ticking thread, and the simulator it reports to. The simulator owns it.
class TradingExtension {
public:
    TradingExtension(Simulator& sim, SimTradingDesk::Options options);
    ~TradingExtension();
    TradingExtension(const TradingExtension&) = delete;
    TradingExtension& operator=(const TradingExtension&) = delete;

    SimTradingDesk& desk() { return *desk_; }
    void set_interval(std::chrono::milliseconds interval);
    void tick();

private:
    // Keeps the simulator's own picture (sent to new streams) in step, then pushes to every stream.
    void publish(const StreamMessage& m);
    void run();

    Simulator& sim_;
    std::unique_ptr<SimTradingDesk> desk_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::chrono::milliseconds interval_{500};
    bool stopping_ = false;
    std::thread ticker_;
};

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
