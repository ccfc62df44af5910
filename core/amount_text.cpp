/*
 * Turns doubles into text with std::to_chars, which ignores the locale, then puts commas into the
 * integer part. The three public functions differ in precision and in how they tidy the result.
 */
#include "core/amount_text.hpp"

#include <charconv>
#include <cmath>

namespace tallyvox {
namespace {

std::string group(std::string digits) {
    const bool negative = !digits.empty() && digits[0] == '-';
    const size_t start = negative ? 1 : 0;
    size_t end = digits.find('.');
    if (end == std::string::npos) end = digits.size();
    // Works from the right, so positions still to come do not shift: "-1234567.00" becomes
    // "-1234,567.00", then "-1,234,567.00". The strict comparison prevents a leading comma.
    for (size_t i = end; i > start + 3; i -= 3) digits.insert(i - 3, 1, ',');
    return digits;
}

std::string formatted(double value, std::chars_format format, int precision) {
    if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value < 0 ? "-inf" : "inf");
    if (value == 0) value = 0;  // no "-0"
    // Holds the longest fixed form of a double, under 330 characters.
    char buffer[400];
    auto [end, ec] = precision < 0 ? std::to_chars(buffer, buffer + sizeof buffer, value, format)
                                   : std::to_chars(buffer, buffer + sizeof buffer, value, format, precision);
    return group(std::string(buffer, ec == std::errc() ? end : buffer));
}

}  // namespace

std::string grouped_amount(double value) {
    std::string text = formatted(value, std::chars_format::fixed, 2);
    // A small negative such as -0.004 rounds to "-0.00".
    return text == "-0.00" ? "0.00" : text;
}

std::string grouped_quantity(double value) { return formatted(value, std::chars_format::fixed, -1); }

std::string price_text(double value) {
    std::string text = formatted(value, std::chars_format::fixed, 4);
    const size_t dot = text.find('.');
    // NaN and the infinities have no point and no zeros to strip.
    if (dot == std::string::npos) return text;
    while (text.size() > dot + 3 && text.back() == '0') text.pop_back();
    return text == "-0.00" ? "0.00" : text;
}

}  // namespace tallyvox
