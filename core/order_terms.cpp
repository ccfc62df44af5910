#include "core/order_terms.hpp"

namespace tallyvox {

namespace {

template <class Code>
struct PageWords;

template <>
struct PageWords<OrderStatus> {
    using S = OrderStatus;
    static constexpr std::pair<S, std::string_view> table[] = {
        {S::Pending, "PENDING"},     {S::Working, "WORKING"},     {S::PartiallyFilled, "PARTIALLY_FILLED"},
        {S::Filled, "FILLED"},       {S::Completed, "COMPLETED"}, {S::Cancelled, "CANCELLED"},
        {S::Canceled, "CANCELED"},   {S::Rejected, "REJECTED"},   {S::Expired, "EXPIRED"},
    };
};

template <>
struct PageWords<OrderType> {
    using T = OrderType;
    static constexpr std::pair<T, std::string_view> table[] = {
        {T::Market, "MARKET"},         {T::Limit, "LIMIT"},          {T::Stop, "STOP"},
        {T::StopLimit, "STOP_LIMIT"},  {T::StopMarket, "STOP_MARKET"},
    };
};

template <>
struct PageWords<Side> {
    static constexpr std::pair<Side, std::string_view> table[] = {{Side::Buy, "BUY"}, {Side::Sell, "SELL"}};
};

template <>
struct PageWords<TimeInForce> {
    using T = TimeInForce;
    static constexpr std::pair<T, std::string_view> table[] = {
        {T::Day, "DAY"}, {T::Gtc, "GTC"}, {T::Ioc, "IOC"}, {T::Gtd, "GTD"}};
};

template <class Code>
std::string_view word_of(Code code) {
    for (const auto& [c, word] : PageWords<Code>::table) {
        if (c == code) return word;
    }
    return {};
}

}  // namespace

std::string_view page_word(OrderStatus code) { return word_of(code); }
std::string_view page_word(OrderType code) { return word_of(code); }
std::string_view page_word(Side code) { return word_of(code); }
std::string_view page_word(TimeInForce code) { return word_of(code); }

template <class Code>
Coded<Code> from_page_word(std::string_view word) {
    for (const auto& [code, w] : PageWords<Code>::table) {
        if (w == word) return code;
    }
    return Coded<Code>::other(std::string(word));
}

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
