#pragma once
// DXtrade's words for an order's status, type, side and time in force, onto the core's codes.
#include <string>
#include <string_view>

#include "core/order_terms.hpp"

namespace tallyvox::dxtrade {

// The code DXtrade's word stands for; `Other` keeping the word when none does.
template <class Code>
Coded<Code> term_from_dxtrade(std::string_view word);

// DXtrade's word for the code; for `Other` the word as it was given.
template <class Code>
std::string dxtrade_word(const Coded<Code>& value);

}  // namespace tallyvox::dxtrade
