#pragma once
// The core's own codes for an order's status, type, side and time in force, and the words the
// page's JSON shows for them (one table in order_terms.cpp). Each connector maps its broker's
// words onto these codes in its own tables. A word no code stands for is kept as it came, so the
// page still shows exactly what the broker sent.
#include <string>
#include <string_view>
#include <utility>

namespace tallyvox {

enum class OrderStatus {
    Pending,
    Working,
    PartiallyFilled,
    Filled,
    Completed,
    Cancelled,
    Canceled,  // some servers spell it this way; kept apart so the page shows the word sent
    Rejected,
    Expired,
    Other,
};
enum class OrderType { Market, Limit, Stop, StopLimit, StopMarket, Other };
enum class Side { Buy, Sell, Other };
enum class TimeInForce { Day, Gtc, Ioc, Gtd, Other };

// A code, or for `Other` the broker's word itself.
template <class Code>
struct Coded {
    Code code = Code::Other;
    std::string word;  // only for Code::Other

    Coded() = default;
    Coded(Code c) : code(c) {}  // NOLINT(google-explicit-constructor): a code is a coded value
    static Coded other(std::string word) {
        Coded c;
        c.word = std::move(word);
        return c;
    }
    bool operator==(const Coded&) const = default;
    bool operator==(Code c) const { return code == c; }
};

// The page's words: "WORKING", "LIMIT", "BUY", "DAY", ...; empty for `Other`.
std::string_view page_word(OrderStatus code);
std::string_view page_word(OrderType code);
std::string_view page_word(Side code);
std::string_view page_word(TimeInForce code);

template <class Code>
std::string_view page_word(const Coded<Code>& value) {
    return value.code == Code::Other ? std::string_view(value.word) : page_word(value.code);
}

// The code the page's word stands for; `Other` keeping the word when none does.
template <class Code>
Coded<Code> from_page_word(std::string_view word);

// Filled, completed, cancelled (either spelling), rejected or expired: the order is over.
bool is_final(const Coded<OrderStatus>& status);

}  // namespace tallyvox
