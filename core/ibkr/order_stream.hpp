#pragma once
// Turns the order-update subscription into Orders events, one changed order per event.
#include <atomic>

#include "core/broker_event.hpp"
#include "core/channel.hpp"
#include "core/ibkr/handle.hpp"
#include "core/ibkr/tws/client.hpp"

namespace tallyvox::ibkr {

// Runs until the shutdown flag is set, nobody receives events, or the subscription ended.
void stream_order_updates(tws::Subscription& updates, const IbkrHandle& handle, Sender<BrokerEvent>& events,
                          const std::atomic<bool>& shutdown);

}  // namespace tallyvox::ibkr
