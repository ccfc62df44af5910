#pragma once
// A DXtrade simulator with its trading desk, started for a window-less session test: no quote
// stream, a fixed seed, and orders worked at once.
#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "core/dxtrade/connect.hpp"
#include "sim/dxtrade/simulator.hpp"
#include "sim/dxtrade/trading_extension.hpp"

namespace tallyvox::gui::testing {

inline std::unique_ptr<sim::Simulator> start_quiet_dxtrade() {
    sim::SimulatorOptions options;
    options.quote_rate = 0;
    options.seed = 5;
    auto simulator = std::make_unique<sim::Simulator>(options);
    sim::install_trading_routes(*simulator);
    EXPECT_TRUE(simulator->start().ok());
    sim::set_trading_tick(*simulator, std::chrono::milliseconds(0));
    return simulator;
}

// Connect options for a session test: the simulator's login, and every settle and drain short.
inline dxtrade::ConnectOptions quick_connect_options() {
    using namespace std::chrono_literals;
    dxtrade::ConnectOptions o;
    o.credentials = [] { return Result<Credentials>(Credentials{"trader", "secret"}); };
    o.timings.switch_pause = 0ms;
    o.timings.drain = 100ms;
    o.timings.drain_read_timeout = 20ms;
    o.timings.settings_write_pause = 0ms;
    o.timings.handshake = {5'000ms, 300ms, 100ms};
    o.timings.stream.read_timeout = 50ms;
    return o;
}

}  // namespace tallyvox::gui::testing
