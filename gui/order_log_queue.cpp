/*
 * Collects order updates in memory, merges repeats and hands out the rows that differ from what
 * was last written. The row key ties the containers together: order_ keeps the sequence of keys,
 * waiting_ the rows, and written_ a hash of what reached the disk; order_ and waiting_ must hold
 * the same keys. A caller takes a batch, then either marks it written or puts it back. Nothing
 * here locks, so callers must serialize their calls.
 */
#include "gui/order_log_queue.hpp"

#include <algorithm>
#include <functional>
#include <unordered_set>

namespace tallyvox::gui {
namespace {

constexpr char kSeparator = '\x1f';

// An order without an id can never be matched with another, so each one is a row of its own.
std::string row_key(const OrderRow& row, uint64_t sequence) {
    if (!row.order.orderId) return std::string(1, '\x1e') + std::to_string(sequence);
    std::string key = row.account_id;
    key += kSeparator;
    key += *row.order.orderId;
    key += kSeparator;
    // A missing version leaves the key ending in the separator, which keeps it apart from version
    // 0.
    if (row.order.version) key += std::to_string(*row.order.version);
    return key;
}

std::string order_key(const OrderRow& row) {
    return row.account_id + kSeparator + row.order.orderId.value_or("");
}

uint64_t content_hash(const OrderRow& row) {
    return std::hash<std::string>{}(row.account_id + kSeparator + to_json_text(row.order));
}

}  // namespace

void OrderLogQueue::insert(OrderRow row, bool keep_newer) {
    const uint64_t sequence = next_sequence_++;
    std::string key = row_key(row, sequence);
    auto it = waiting_.find(key);
    if (it != waiting_.end()) {
        // The replaced row keeps its place in order_, so repeated updates do not push an order to
        // the back.
        if (!keep_newer) it->second.row = std::move(row);
        return;
    }
    order_.push_back(key);
    waiting_.emplace(std::move(key), Waiting{std::move(row), sequence});
}

void OrderLogQueue::add(const std::string& account_id, const std::vector<Order>& orders) {
    for (const Order& order : orders) insert(OrderRow{account_id, order}, false);
    // The bound is soft: when there is nothing to fold, the queue stays longer than bound_.
    if (order_.size() > bound_) fold_older_versions();
}

// Keeps, for each order with several versions waiting, only the highest.
void OrderLogQueue::fold_older_versions() {
    std::unordered_map<std::string, int64_t> newest;
    for (const auto& [key, w] : waiting_) {
        if (!w.row.order.orderId || !w.row.order.version) continue;
        auto [it, fresh] = newest.emplace(order_key(w.row), *w.row.order.version);
        if (!fresh) it->second = std::max(it->second, *w.row.order.version);
    }
    std::vector<std::string> kept;
    kept.reserve(order_.size());
    for (std::string& key : order_) {
        const OrderRow& row = waiting_.at(key).row;
        // With versions 3 and 5 of an order waiting, newest holds 5, so 3 goes and 5 stays. Rows
        // without an id or a version are kept.
        if (row.order.orderId && row.order.version && *row.order.version < newest.at(order_key(row))) {
            waiting_.erase(key);
        } else {
            kept.push_back(std::move(key));
        }
    }
    order_ = std::move(kept);
}

std::vector<OrderRow> OrderLogQueue::take_changed() {
    std::vector<OrderRow> out;
    for (const std::string& key : order_) {
        Waiting& w = waiting_.at(key);
        auto written = w.row.order.orderId ? written_.find(key) : written_.end();
        // The same version with changed content has a different hash and is handed out again.
        if (written != written_.end() && written->second == content_hash(w.row)) continue;
        out.push_back(std::move(w.row));
    }
    waiting_.clear();
    order_.clear();
    return out;
}

void OrderLogQueue::put_back(std::vector<OrderRow> rows) {
    // Newer updates that arrived meanwhile stay; the failed rows go ahead of them.
    std::vector<std::string> newer = std::move(order_);
    order_.clear();
    std::unordered_map<std::string, Waiting> arrived = std::move(waiting_);
    waiting_.clear();
    for (OrderRow& row : rows) {
        const uint64_t sequence = next_sequence_++;
        std::string key = row_key(row, sequence);
        if (arrived.count(key)) continue;
        order_.push_back(key);
        waiting_.emplace(std::move(key), Waiting{std::move(row), sequence});
    }
    for (std::string& key : newer) {
        // Extracted before the key is moved from, since a moved-from key could no longer find its
        // row.
        auto node = arrived.extract(key);
        order_.push_back(std::move(key));
        waiting_.insert(std::move(node));
    }
    if (order_.size() > bound_) fold_older_versions();
}

void OrderLogQueue::mark_written(const std::vector<OrderRow>& rows) {
    for (const OrderRow& row : rows) {
        // A row without an id gets a fresh key each time it is added, so a remembered hash would
        // never be looked up.
        if (!row.order.orderId) continue;
        written_[row_key(row, 0)] = content_hash(row);
    }
}

}  // namespace tallyvox::gui
