#pragma once
// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
#include <cstddef>
#include <string>
#include <string_view>

namespace tallyvox {

// Length (1 to 4) of the well-formed sequence at the start of `text`, or 0 when there is none.
size_t utf8_sequence_length(std::string_view text);

bool is_valid_utf8(std::string_view text);

// The first `max_chars` code points of `text`, never cut inside one; a shorter text is
// returned whole. A byte that does not start a well-formed sequence counts as one character.
std::string first_chars(std::string_view text, size_t max_chars);

}  // namespace tallyvox
