/*
 * Translates between DXtrade's words and the core's codes through one constant table per code
 * type, so both directions read the same pairs. term_from_dxtrade scans a table by word and
 * dxtrade_word scans it by code; a word in no table travels inside an Other value and comes out
 * unchanged. The templates are defined here, so a new code type needs both a table and explicit
 * instantiations at the end before other source files can link to it.
 */
#include "core/dxtrade/mapping/order_terms.hpp"

#include <string>
#include <utility>

namespace tallyvox::dxtrade {

namespace {

// Has no body, so a code type without a table below fails to compile.
template <class Code>
struct Words;

template <>
struct Words<OrderStatus> {
    using S = OrderStatus;
    // CANCELLED and CANCELED keep separate codes, so the spelling received stays distinguishable.
    static constexpr std::pair<std::string_view, S> table[] = {
        {"PENDING", S::Pending},     {"WORKING", S::Working},     {"PARTIALLY_FILLED", S::PartiallyFilled},
        {"FILLED", S::Filled},       {"COMPLETED", S::Completed}, {"CANCELLED", S::Cancelled},
        {"CANCELED", S::Canceled},   {"REJECTED", S::Rejected},   {"EXPIRED", S::Expired},
    };
};

template <>
struct Words<OrderType> {
    using T = OrderType;
    static constexpr std::pair<std::string_view, T> table[] = {
        {"MARKET", T::Market},        {"LIMIT", T::Limit},            {"STOP", T::Stop},
        {"STOP_LIMIT", T::StopLimit}, {"STOP_MARKET", T::StopMarket},
    };
};

template <>
struct Words<Side> {
    static constexpr std::pair<std::string_view, Side> table[] = {{"BUY", Side::Buy}, {"SELL", Side::Sell}};
};

template <>
struct Words<TimeInForce> {
    using T = TimeInForce;
    static constexpr std::pair<std::string_view, T> table[] = {
        {"DAY", T::Day}, {"GTC", T::Gtc}, {"IOC", T::Ioc}, {"GTD", T::Gtd}};
};

}  // namespace

template <class Code>
Coded<Code> term_from_dxtrade(std::string_view word) {
    for (const auto& [w, code] : Words<Code>::table) {
        if (w == word) return code;
    }
    return Coded<Code>::other(std::string(word));
}

template <class Code>
std::string dxtrade_word(const Coded<Code>& value) {
    if (value.code == Code::Other) return value.word;
    for (const auto& [w, code] : Words<Code>::table) {
        if (code == value.code) return std::string(w);
    }
    // Reached only by a code that its table lacks.
    return {};
}

// OrderStatus has no line here: its words are only translated inwards.
template std::string dxtrade_word<OrderType>(const Coded<OrderType>&);
template std::string dxtrade_word<Side>(const Coded<Side>&);
template std::string dxtrade_word<TimeInForce>(const Coded<TimeInForce>&);

template Coded<OrderStatus> term_from_dxtrade<OrderStatus>(std::string_view);
template Coded<OrderType> term_from_dxtrade<OrderType>(std::string_view);
template Coded<Side> term_from_dxtrade<Side>(std::string_view);
template Coded<TimeInForce> term_from_dxtrade<TimeInForce>(std::string_view);

}  // namespace tallyvox::dxtrade
