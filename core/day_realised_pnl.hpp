#pragma once
// The day's realised P&L that the daily-loss lock reads.
#include <chrono>
#include <string_view>
#include <vector>

#include "core/types.hpp"

namespace tallyvox {

struct AppState;

// The broker's own figure for the day (the metrics' dayClosedPl) where it gives one; otherwise
// the session's own, from its orders, for the New York day of `now`.
double day_realised_pnl(const AppState& state, std::chrono::system_clock::time_point now);

// Realised P&L of the closing fills at or after `since` (a "%Y-%m-%dT%H:%M:%SZ" text): the fills
// of final orders walked in time order, each close matched first in, first out against the lots
// of its symbol open at that moment on the other side. The page's session history counts the
// same way.
double session_realised_pnl(const std::vector<Order>& orders, std::string_view since);

}  // namespace tallyvox
