#pragma once
// The primitives of the compact JSON writers: strings, numbers, integers, booleans and null,
// appended to a std::string.
//
// Numbers are written in the shortest form that reads back to the same double. A whole value
// keeps a fractional part ("100.0", "-0.0"), so a member that is a floating-point number stays
// recognisable as one; plain notation is used from 1e-5 up to 1e16, scientific notation
// ("1e16", "1.5e-7") outside. NaN and infinities are written as null.
//
// Strings are escaped for JSON (quote, backslash, control characters); valid UTF-8 passes
// unchanged and every byte that is not part of a well-formed UTF-8 sequence becomes U+FFFD.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallyvox {

void write_json_string(std::string& out, std::string_view text);
void write_json_number(std::string& out, double value);
void write_json_integer(std::string& out, int64_t value);

inline void write_json_null(std::string& out) { out.append("null", 4); }
inline void write_json_bool(std::string& out, bool value) {
    if (value) {
        out.append("true", 4);
    } else {
        out.append("false", 5);
    }
}

// The number as the writers print it, without the null for non-finite values: "100.0", "0.25",
// "NaN", "inf", "-inf". Used for identifiers that arrive as JSON numbers and for diagnostics.
std::string number_text(double value);

}  // namespace tallyvox
