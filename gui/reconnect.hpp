#pragma once
// A session that outlives its connection: when the stream is lost without the trader asking,
// the program reconnects by itself with growing waits and brings the screen back in step.
#include <chrono>
#include <memory>

#include "gui/commands/command_context.hpp"

namespace tallyvox::gui {

// Forwards the connection's events; after a loss, reconnects (Services::reconnect_waits between
// attempts) and goes on with the new connection under a life of its own. Ends when `life` ends:
// the trader disconnected or connected anew, also during a wait.
void keep_session(const std::shared_ptr<CommandContext>& ctx, std::shared_ptr<BrokerStreamer> streamer,
                  std::shared_ptr<SessionLife> life);

// The wait before reconnect attempt `attempt` (from 1): Services::reconnect_waits, the last repeating.
std::chrono::milliseconds reconnect_wait(const Services& services, int attempt);

// Reads positions, orders and the day's history again and asks again for the quotes of every
// symbol on screen: those the page asked for and those of the open positions.
void resync(CommandContext& ctx);

}  // namespace tallyvox::gui
