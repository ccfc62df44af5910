#pragma once
// Symbols, status words and header names are ASCII; their case folds the same in every locale.
#include <string>
#include <string_view>

namespace tallyvox {

inline std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

}  // namespace tallyvox
