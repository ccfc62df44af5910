#include "core/ibkr/order_stream.hpp"

#include <map>

#include "core/debug.hpp"

#include "core/ibkr/mapping.hpp"

namespace tallyvox::ibkr {

namespace {

// The refused order as well as it is known: from TWS's own record, else from the ticket sent.
Order refused_order(int64_t id, const std::map<int64_t, tws::OpenOrder>& open_orders,
                    const std::map<int64_t, tws::OrderStatus>& statuses, const IbkrHandle& handle) {
    if (auto open = open_orders.find(id); open != open_orders.end()) {
        auto status = statuses.find(id);
        return order_from_ibkr(open->second, status == statuses.end() ? nullptr : &status->second);
    }
    if (auto client = handle.client()) {
        if (auto ticket = (*client)->sent_order(id)) return order_from_ticket(*ticket);
    }
    Order o;
    o.orderId = std::to_string(id);
    o.orderChainId = o.orderId;
    return o;
}

}  // namespace

void stream_order_updates(tws::Subscription& updates, const IbkrHandle& handle, Sender<BrokerEvent>& events,
                          const std::atomic<bool>& shutdown) {
    std::map<int64_t, tws::OpenOrder> open_orders;
    std::map<int64_t, tws::OrderStatus> statuses;
    // Reasons of refused orders, kept on every later record of the same order.
    std::map<int64_t, std::string> reject_reasons;
    auto send_order = [&](int64_t id, Order order) {
        if (auto reason = reject_reasons.find(id); reason != reject_reasons.end()) {
            order.rejectReason = reason->second;
        }
        events::Orders event{handle.current_account(), {std::move(order)}};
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
            if (!send_order(id, order_from_ibkr(open_orders[id], it == statuses.end() ? nullptr : &it->second))) break;
        } else if (auto* status = std::get_if<tws::OrderStatus>(&message)) {
            const int64_t id = status->order_id;
            statuses[id] = *status;
            auto it = open_orders.find(id);
            if (it != open_orders.end() && !send_order(id, order_from_ibkr(it->second, &statuses[id]))) break;
        } else if (auto* notice = std::get_if<tws::ErrorNotice>(&message)) {
            if (auto link = broker_link_from(*notice)) {
                log_line("[ibkr] TWS notice " + std::to_string(notice->code) + ": " + notice->message);
                if (!events.send(std::move(*link))) break;
                continue;
            }
            // The client has written the notice to the log; here only those that end an order
            // count. TWS sends no record at all for some of them, so the order would otherwise
            // appear nowhere.
            if (notice->id < 0 || !notice_ends_order(notice->code)) continue;
            reject_reasons[notice->id] = notice->message;
            Order refused = refused_order(notice->id, open_orders, statuses, handle);
            refused.status = OrderStatus::Rejected;
            if (!send_order(notice->id, std::move(refused))) break;
            if (!events.send(events::OrderRejection{std::to_string(notice->id), "", notice->message})) break;
        }
        // Executions and commissions change nothing here.
    }
}

}  // namespace tallyvox::ibkr
