/*
 * Checks and cuts text by UTF-8 sequences. One function measures the sequence at the front of a
 * text, and the other two step through the text by that length, each handling a 0 in its own way.
 */
#include "core/utf8.hpp"

#include <algorithm>

namespace tallyvox {

size_t utf8_sequence_length(std::string_view text) {
    if (text.empty()) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t left = text.size();
    const unsigned char c = p[0];
    auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
    if (c < 0x80) return 1;
    // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
    if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(p[1]) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 3 || !cont(p[1]) || !cont(p[2])) return 0;
        if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
        if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return 0;
        if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
        if (c == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

bool is_valid_utf8(std::string_view text) {
    while (!text.empty()) {
        const size_t n = utf8_sequence_length(text);
        // Stopping here also keeps the loop finite, since a length of 0 would remove nothing.
        if (n == 0) return false;
        text.remove_prefix(n);
    }
    return true;
}

std::string first_chars(std::string_view text, size_t max_chars) {
    size_t end = 0;
    // Counting a malformed byte as 1 keeps end moving.
    for (size_t n = 0; n < max_chars && end < text.size(); ++n)
        end += std::max<size_t>(1, utf8_sequence_length(text.substr(end)));
    return std::string(text.substr(0, end));
}

}  // namespace tallyvox
