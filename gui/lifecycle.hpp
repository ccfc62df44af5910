#pragma once
// The broker session: connect, disconnect, refresh, switch_account, and the task that forwards
// the broker's events into the live state and on to the page.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "gui/commands/command_context.hpp"

namespace tallyvox::gui {

Answer connect(const std::shared_ptr<CommandContext>& ctx);
Answer disconnect(CommandContext& ctx);
Answer refresh(CommandContext& ctx);
Answer switch_account(CommandContext& ctx, const Json& args);

// Reads positions, orders and the day's order history, folds what was read into the state and
// sends the page a fresh copy.
void do_refresh(CommandContext& ctx);

// Runs until the stream ends or `life` has ended (checked at least every event_wait). Once
// `life` has ended, no event of this stream reaches the state or the page. Returns why the
// stream ended, or nothing when `life` ended first.
std::string forward_events(const std::shared_ptr<CommandContext>& ctx, BrokerStreamer& streamer,
                           const SessionLife& life);
// The same for a stream that only its own end stops.
void forward_events(const std::shared_ptr<CommandContext>& ctx, BrokerStreamer& streamer);

// The order-history window of a refresh, in milliseconds since the Unix epoch: from 00:00 of
// today's date in `zone` (or 18 hours back when that midnight is not exactly one instant) to now.
std::pair<int64_t, int64_t> order_history_window(std::chrono::system_clock::time_point now,
                                                 std::string_view zone = "America/New_York");

// The event as the forwarding diagnostics show it (variant name and fields), uncut.
std::string describe_event(const BrokerEvent& event);

}  // namespace tallyvox::gui
