/*
 * Finds the code for a page word by searching the tables page_word reads, and tells which statuses
 * end an order.
 */
#include "core/order_terms.hpp"

namespace tallyvox {

template <class Code>
Coded<Code> from_page_word(std::string_view word) {
    // Codes must run from 0 without gaps and end in Other, which stops the search before its empty
    // word could match.
    for (auto code = Code{}; code != Code::Other; code = static_cast<Code>(static_cast<size_t>(code) + 1)) {
        if (page_word(code) == word) return code;
    }
    return Coded<Code>::other(std::string(word));
}

// The template's body is visible only in this source, so each code type needs its instantiation
// here.
template Coded<OrderStatus> from_page_word<OrderStatus>(std::string_view);
template Coded<OrderType> from_page_word<OrderType>(std::string_view);
template Coded<Side> from_page_word<Side>(std::string_view);
template Coded<TimeInForce> from_page_word<TimeInForce>(std::string_view);

bool is_final(const Coded<OrderStatus>& status) {
    switch (status.code) {
        case OrderStatus::Filled:
        case OrderStatus::Completed:
        case OrderStatus::Cancelled:
        case OrderStatus::Canceled:
        case OrderStatus::Rejected:
        case OrderStatus::Expired: return true;
        default: return false;
    }
}

}  // namespace tallyvox
