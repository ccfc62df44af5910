#include "core/dxtrade/body_text.hpp"

namespace tallyvox::dxtrade {

namespace {

// Length in bytes of the well-formed sequence starting at `i`, or 1 for a stray byte.
size_t sequence_length(std::string_view s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len <= 1 || i + len > s.size()) return 1;
    for (size_t k = 1; k < len; ++k) {
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
    }
    return len;
}

}  // namespace

std::string first_chars(std::string_view text, size_t max_chars) {
    size_t i = 0;
    for (size_t n = 0; n < max_chars && i < text.size(); ++n) i += sequence_length(text, i);
    return std::string(text.substr(0, i));
}

}  // namespace tallyvox::dxtrade
