#include "core/ibkr/order_stream.hpp"

#include <map>
#include <set>

#include "core/debug.hpp"

#include "core/ibkr/mapping.hpp"

namespace tallyvox::ibkr {

namespace {

// What the stream knows of the session's orders, by order key.
struct KnownOrders {
    std::map<std::string, tws::OpenOrder> open_orders;
    std::map<std::string, tws::OrderStatus> statuses;
    // Reasons of refused orders, kept on every later record of the same order.
    std::map<std::string, std::string> reject_reasons;
    // Orders TWS has shown as taken; a refusal no longer ends them.
    std::set<std::string> confirmed;
    // Fills and their times from the execution reports.
    std::map<std::string, ExecutionsSeen> executions;
    // The key of each order by its placing client and order id: a notice names only the id.
    std::map<std::pair<int, int64_t>, std::string> keys_by_id;

    std::string key_of(const tws::OrderFields& o) {
        std::string key = order_key(o.perm_id, o.client_id, o.order_id);
        keys_by_id[{o.client_id, o.order_id}] = key;
        return key;
    }
    // A status without a permId belongs to the record that gave its order one.
    std::string key_of(const tws::OrderStatus& s) const {
        if (s.perm_id == 0) {
            if (auto it = keys_by_id.find({s.client_id, s.order_id}); it != keys_by_id.end()) return it->second;
        }
        return order_key(s.perm_id, s.client_id, s.order_id);
    }
    const tws::OrderStatus* status_of(const std::string& key) const {
        auto it = statuses.find(key);
        return it == statuses.end() ? nullptr : &it->second;
    }
};

}  // namespace

void stream_order_updates(tws::Subscription& updates, const IbkrHandle& handle, Sender<BrokerEvent>& events,
                          const std::atomic<bool>& shutdown) {
    KnownOrders known;
    const int own_client = handle.session_client_id();
    auto send_order = [&](const std::string& key, Order order, const tws::OrderFields* fields) {
        if (auto seen = known.executions.find(key); seen != known.executions.end()) {
            apply_executions(order, seen->second);
        }
        if (auto reason = known.reject_reasons.find(key); reason != known.reject_reasons.end()) {
            order.rejectReason = reason->second;
        }
        if (fields) handle.order_keys().note(key, OrderRef{fields->client_id, fields->order_id});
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
            const std::string key = known.key_of(open->order);
            const auto& record = known.open_orders[key] = *open;
            if (confirms_order(open->state.status)) known.confirmed.insert(key);
            if (!send_order(key, order_from_ibkr(record, known.status_of(key)), &record.order)) break;
        } else if (auto* status = std::get_if<tws::OrderStatus>(&message)) {
            const std::string key = known.key_of(*status);
            known.statuses[key] = *status;
            if (confirms_order(status->status)) known.confirmed.insert(key);
            auto it = known.open_orders.find(key);
            if (it != known.open_orders.end() &&
                !send_order(key, order_from_ibkr(it->second, known.status_of(key)), &it->second.order)) {
                break;
            }
        } else if (auto* notice = std::get_if<tws::ErrorNotice>(&message)) {
            if (auto link = broker_link_from(*notice)) {
                log_line("[ibkr] TWS notice " + std::to_string(notice->code) + ": " + notice->message);
                if (!events.send(std::move(*link))) break;
                continue;
            }
            // The client has written the notice to the log. TWS sends no record at all for many
            // refusals, so an order it never took would otherwise stay "submitted" for good.
            if (notice->id < 0) continue;
            const auto effect = notice_on_order(notice->code);
            if (effect == NoticeOnOrder::Keeps) continue;
            // A notice's id is an order id of this session's client.
            std::string key = order_key(0, own_client, notice->id);
            if (auto it = known.keys_by_id.find({own_client, notice->id}); it != known.keys_by_id.end()) {
                key = it->second;
            }
            auto open = known.open_orders.find(key);
            std::optional<tws::OrderTicket> ticket;
            if (open == known.open_orders.end()) {
                if (auto client = handle.client()) ticket = (*client)->sent_order(notice->id);
            }
            // A refusal of anything else (a request whose answers nobody waits for any more) is
            // no order of ours.
            if (effect == NoticeOnOrder::EndsUnconfirmed &&
                (known.confirmed.count(key) > 0 || (open == known.open_orders.end() && !ticket))) {
                continue;
            }
            known.reject_reasons[key] = notice->message;
            // The refused order as well as it is known: from TWS's own record, else from the ticket sent.
            Order refused;
            if (open != known.open_orders.end()) {
                refused = order_from_ibkr(open->second, known.status_of(key));
            } else if (ticket) {
                refused = order_from_ticket(*ticket, own_client);
            } else {
                refused.orderId = std::to_string(notice->id);
                refused.orderChainId = key;
            }
            refused.status = OrderStatus::Rejected;
            if (!send_order(key, std::move(refused), nullptr)) break;
            if (!events.send(events::OrderRejection{std::to_string(notice->id), "", notice->message})) break;
        } else if (auto* execution = std::get_if<tws::Execution>(&message)) {
            const std::string key = order_key(execution->perm_id, execution->client_id, execution->order_id);
            auto& seen = known.executions[key];
            if (execution->cum_qty && *execution->cum_qty >= seen.cum_qty.value_or(0)) {
                seen.cum_qty = execution->cum_qty;
                seen.avg_price = execution->avg_price;
            }
            if (auto time = execution_time_to_iso(execution->time)) seen.time = time;
            auto it = known.open_orders.find(key);
            if (it != known.open_orders.end() &&
                !send_order(key, order_from_ibkr(it->second, known.status_of(key)), &it->second.order)) {
                break;
            }
        }
        // Commission reports change nothing here.
    }
}

}  // namespace tallyvox::ibkr
