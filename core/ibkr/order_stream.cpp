#include "core/ibkr/order_stream.hpp"

#include <map>

#include "core/ibkr/mapping.hpp"

namespace tallyvox::ibkr {

void stream_order_updates(tws::Subscription& updates, const IbkrHandle& handle, Sender<BrokerEvent>& events,
                          const std::atomic<bool>& shutdown) {
    std::map<int64_t, tws::OpenOrder> open_orders;
    std::map<int64_t, tws::OrderStatus> statuses;
    auto send_order = [&](const tws::OpenOrder& open, const tws::OrderStatus* status) {
        events::Orders event{handle.current_account(), {order_from_ibkr(open, status)}};
        return events.send(std::move(event));
    };
    tws::Incoming message;
    while (!shutdown.load()) {
        // Waiting on the queue instead of sleeping: a burst is handled back to back and a new
        // message is picked up at once, while the flag is still looked at every idle period.
        auto got = updates.next(handle.timings().order_stream_idle, message);
        if (got == tws::Subscription::Status::Ended) break;  // the connection is gone
        if (got == tws::Subscription::Status::Timeout) continue;
        if (auto* open = std::get_if<tws::OpenOrder>(&message)) {
            const int64_t id = open->order.order_id;
            open_orders[id] = *open;
            auto it = statuses.find(id);
            if (!send_order(open_orders[id], it == statuses.end() ? nullptr : &it->second)) break;
        } else if (auto* status = std::get_if<tws::OrderStatus>(&message)) {
            const int64_t id = status->order_id;
            statuses[id] = *status;
            auto it = open_orders.find(id);
            if (it != open_orders.end() && !send_order(it->second, &statuses[id])) break;
        }
        // Executions, commissions and notices change nothing here.
    }
}

}  // namespace tallyvox::ibkr
