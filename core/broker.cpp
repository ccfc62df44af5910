/*
 * Default answers for requests a connector may leave unimplemented: subscriptions and order
 * history report success without doing anything, and the list requests give empty lists. Success
 * here does not mean that a broker was asked.
 */
#include "core/broker.hpp"

namespace tallyvox {

Result<void> BrokerHandle::subscribe_quotes(const std::vector<std::string>&) { return {}; }
Result<void> BrokerHandle::subscribe_depth(const std::vector<std::string>&, const std::vector<std::string>&) {
    return {};
}
Result<void> BrokerHandle::subscribe_timeandsale(const std::vector<std::string>&, const std::vector<std::string>&) {
    return {};
}
Result<std::vector<Position>> BrokerHandle::get_positions() { return std::vector<Position>{}; }
Result<std::vector<Order>> BrokerHandle::get_orders() { return std::vector<Order>{}; }
Result<void> BrokerHandle::request_order_history(int64_t, int64_t) { return {}; }
// The short locate calls fail instead, so a caller cannot mistake an unsupported request for one
// under way.
Result<void> BrokerHandle::request_short_locate(const std::string&, int64_t, const std::string&) {
    return Error::http("Short locate not supported");
}
Result<void> BrokerHandle::accept_short_locate(const std::string&) { return Error::http("Short locate not supported"); }
Result<void> BrokerHandle::decline_short_locate(const std::string&) {
    return Error::http("Short locate not supported");
}

}  // namespace tallyvox
