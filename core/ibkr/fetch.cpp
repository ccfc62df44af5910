#include "core/ibkr/fetch.hpp"

#include <cmath>
#include <map>

#include "core/debug.hpp"
#include "core/ibkr/mapping.hpp"
#include "core/ibkr/tws/wire.hpp"

namespace tallyvox::ibkr {

namespace {

// A notice addressed to the request that is not just a warning ends it.
bool ends_request(const tws::Incoming& message) {
    const auto* notice = std::get_if<tws::ErrorNotice>(&message);
    return notice && !tws::is_warning_code(notice->code);
}

}  // namespace

std::optional<AccountMetrics> fetch_account_summary(tws::Client& client, const std::string& account) {
    auto sub = client.account_summary("All", kSummaryTags);
    if (!sub) return std::nullopt;
    std::map<std::string, double> values;
    tws::Incoming message;
    const auto wait = client.options().request_timeout;
    while (sub->next(wait, message) == tws::Subscription::Status::Message) {
        if (std::holds_alternative<tws::AccountSummaryEnd>(message) || ends_request(message)) break;
        const auto* row = std::get_if<tws::AccountSummaryRow>(&message);
        if (!row || row->account != account) continue;
        auto value = tws::parse_double(row->value);
        if (!value || !std::isfinite(*value)) continue;
        values[row->tag] = *value;
    }
    sub->cancel();
    return metrics_from_summary(values);
}

Result<std::vector<Position>> fetch_positions(tws::Client& client, const std::string& account) {
    auto fail = [](const std::string& why) -> Error {
        log_line("[ibkr] failed to fetch positions: " + why);
        return Error::io(why);
    };
    auto sub = client.positions();
    if (!sub) return fail(sub.error().text());
    std::vector<Position> positions;
    // Records before the current-time answer belong to an earlier positions request.
    bool ours = false;
    tws::Incoming message;
    const auto wait = client.options().request_timeout;
    while (true) {
        auto got = sub->next(wait, message);
        if (got == tws::Subscription::Status::Timeout) return fail("TWS did not finish the positions list in time");
        if (got == tws::Subscription::Status::Ended) {
            return fail("the connection to TWS ended during the positions list");
        }
        if (std::holds_alternative<tws::CurrentTime>(message)) {
            ours = true;
            continue;
        }
        if (!ours) continue;
        if (std::holds_alternative<tws::PositionEnd>(message)) break;
        const auto* record = std::get_if<tws::PositionData>(&message);
        if (!record) continue;
        // A position that is not a number (NaN) is kept; only a flat one is left out.
        if (record->account != account || record->position == 0.0) continue;
        positions.push_back(position_from_ibkr(*record));
    }
    sub->cancel();
    return positions;
}

std::vector<Order> fetch_open_orders(tws::Client& client, OrderKeys* keys) {
    std::vector<Order> orders;
    auto sub = client.all_open_orders();
    if (!sub) {
        log_line("[ibkr] failed to fetch open orders: " + sub.error().text());
        return orders;
    }
    // TWS sends each order's record before its status, so the orders are built once the list
    // is complete, each with the latest status that came for it, before or after.
    std::vector<tws::OpenOrder> records;
    std::map<std::string, tws::OrderStatus> statuses;
    tws::Incoming message;
    const auto wait = client.options().request_timeout;
    while (sub->next(wait, message) == tws::Subscription::Status::Message) {
        if (auto* status = std::get_if<tws::OrderStatus>(&message)) {
            statuses[order_key(status->perm_id, status->client_id, status->order_id)] = *status;
        } else if (auto* open = std::get_if<tws::OpenOrder>(&message)) {
            records.push_back(std::move(*open));
        } else {
            break;  // OPEN_ORDER_END, or anything unexpected
        }
    }
    for (const auto& record : records) {
        const auto& fields = record.order;
        auto it = statuses.find(order_key(fields.perm_id, fields.client_id, fields.order_id));
        orders.push_back(order_from_ibkr(record, it == statuses.end() ? nullptr : &it->second));
        if (keys) keys->note(*orders.back().orderChainId, OrderRef{fields.client_id, fields.order_id});
    }
    return orders;
}

}  // namespace tallyvox::ibkr
