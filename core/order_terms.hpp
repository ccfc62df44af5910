#pragma once
// The core's own codes for an order's status, type, side and time in force, and the words the
// page's JSON shows for them (one table in order_terms.cpp). Each connector maps its broker's
// words onto these codes in its own tables. A word no code stands for is kept as it came, so the
// page still shows exactly what the broker sent.
#include <cstddef>
#include <iterator>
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

// The page's words, in the order of the codes; `Other` has none. None needs escaping in JSON.
inline constexpr std::string_view kOrderStatusWords[] = {
    "PENDING", "WORKING", "PARTIALLY_FILLED", "FILLED", "COMPLETED", "CANCELLED", "CANCELED", "REJECTED", "EXPIRED", ""};
inline constexpr std::string_view kOrderTypeWords[] = {"MARKET", "LIMIT", "STOP", "STOP_LIMIT", "STOP_MARKET", ""};
inline constexpr std::string_view kSideWords[] = {"BUY", "SELL", ""};
inline constexpr std::string_view kTimeInForceWords[] = {"DAY", "GTC", "IOC", "GTD", ""};

static_assert(std::size(kOrderStatusWords) == static_cast<size_t>(OrderStatus::Other) + 1);
static_assert(std::size(kOrderTypeWords) == static_cast<size_t>(OrderType::Other) + 1);
static_assert(std::size(kSideWords) == static_cast<size_t>(Side::Other) + 1);
static_assert(std::size(kTimeInForceWords) == static_cast<size_t>(TimeInForce::Other) + 1);

inline std::string_view page_word(OrderStatus code) { return kOrderStatusWords[static_cast<size_t>(code)]; }
inline std::string_view page_word(OrderType code) { return kOrderTypeWords[static_cast<size_t>(code)]; }
inline std::string_view page_word(Side code) { return kSideWords[static_cast<size_t>(code)]; }
inline std::string_view page_word(TimeInForce code) { return kTimeInForceWords[static_cast<size_t>(code)]; }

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
