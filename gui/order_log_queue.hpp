#pragma once
// The order updates waiting to be written to orders.db, and what was written already.
//
// An ORDERS event carries the whole list every time, so most of it was written before: a row
// goes to the disk only when its (order, version) is new or its content changed. The waiting
// rows are bounded: past the bound, older versions of one order waiting together are folded
// into its newest. An order is never dropped.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/types.hpp"

namespace tallyvox::gui {

struct OrderRow {
    std::string account_id;
    Order order;
};

class OrderLogQueue {
public:
    explicit OrderLogQueue(size_t bound) : bound_(bound) {}

    // Each order takes the place of a waiting update of the same (order, version).
    void add(const std::string& account_id, const std::vector<Order>& orders);
    // The waiting rows whose content differs from what was written, oldest first; the queue
    // is left empty. Rows unchanged since written are dropped here.
    std::vector<OrderRow> take_changed();
    // A batch that could not be written goes back, behind nothing newer of the same row.
    void put_back(std::vector<OrderRow> rows);
    // The batch is on the disk: its content is what later updates are compared with.
    void mark_written(const std::vector<OrderRow>& rows);

    size_t waiting() const { return order_.size(); }

private:
    struct Waiting {
        OrderRow row;
        uint64_t sequence = 0;
    };
    void insert(OrderRow row, bool keep_newer);
    void fold_older_versions();

    size_t bound_;
    uint64_t next_sequence_ = 0;
    // Keyed by account, order id and version.
    std::unordered_map<std::string, Waiting> waiting_;
    std::vector<std::string> order_;  // keys, in arrival order
    std::unordered_map<std::string, uint64_t> written_;  // key to the hash of the written row
};

}  // namespace tallyvox::gui
