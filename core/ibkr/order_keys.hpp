#pragma once
// Which TWS order a page's order key names. Orders entered by hand in TWS reach an API client
// with the order id 0, and every API client numbers its orders on its own, so an order id alone
// names no order: an order is keyed by its permId where TWS gives one, else by the placing
// client's id and its order id.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tallyvox::ibkr {

// The placing client and the order id it gave, which is what a cancel names.
struct OrderRef {
    int client_id = 0;
    int64_t order_id = 0;
};

// The permId as decimal text, else "{client id}:{order id}".
std::string order_key(int64_t perm_id, int client_id, int64_t order_id);

// The keys the session has shown, shared by the order stream, the fetches and the cancel.
class OrderKeys {
public:
    void note(const std::string& key, OrderRef ref);
    std::optional<OrderRef> find(const std::string& key) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, OrderRef> refs_;
};

}  // namespace tallyvox::ibkr
