#pragma once
// A DXtrade simulator with its trading desk, started for a window-less session test: no quote
// stream, a fixed seed, and orders worked at once.
#include <chrono>
#include <memory>

#include <gtest/gtest.h>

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

}  // namespace tallyvox::gui::testing
