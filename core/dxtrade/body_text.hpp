#pragma once
// Server answers quoted in diagnostics are cut by characters (UTF-8 code points), never in the
// middle of one.
#include <cstddef>
#include <string>
#include <string_view>

namespace tallyvox::dxtrade {

// The first `max_chars` code points of `text`; a shorter text is returned whole. A byte that
// does not start a well-formed sequence counts as one character.
std::string first_chars(std::string_view text, size_t max_chars);

}  // namespace tallyvox::dxtrade
