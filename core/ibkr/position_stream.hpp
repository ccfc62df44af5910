#pragma once
// Positions as TWS reports each change: the whole list once, then every position that changes
// (a fill moves it at once), published as the current account's list. The whole list is asked
// for again now and then, as a check on the updates.
#include <memory>

#include "core/broker_event.hpp"
#include "core/channel.hpp"
#include "core/ibkr/handle.hpp"

namespace tallyvox::ibkr {

// Runs until the shutdown flag is set, the connection is gone or nobody receives events.
void stream_positions(const std::shared_ptr<IbkrHandle>& handle, Sender<BrokerEvent>& events);

}  // namespace tallyvox::ibkr
