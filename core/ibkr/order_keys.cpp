/*
 * Builds an order's text key, such as "3:17" for client 3 and order 17 without a permId, and
 * remembers under a mutex which order each key names, the latest note winning.
 */
#include "core/ibkr/order_keys.hpp"

namespace tallyvox::ibkr {

std::string order_key(int64_t perm_id, int client_id, int64_t order_id) {
    if (perm_id != 0) return std::to_string(perm_id);
    return std::to_string(client_id) + ":" + std::to_string(order_id);
}

void OrderKeys::note(const std::string& key, OrderRef ref) {
    std::lock_guard lock(mutex_);
    refs_[key] = ref;
}

std::optional<OrderRef> OrderKeys::find(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = refs_.find(key);
    if (it == refs_.end()) return std::nullopt;
    return it->second;
}

}  // namespace tallyvox::ibkr
