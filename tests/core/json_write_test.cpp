/*
 * Checks the JSON writers for strings, doubles and integers against fixed tables and against
 * random input that is written and read back. The writers append to a caller's string, so two
 * small helpers give each check a fresh one. The random tests use fixed seeds, so a failing round
 * comes up again on the next run. Strings are judged by parsing them again, doubles by strtod.
 */
#include "core/json_write.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>

#include "core/types.hpp"

namespace tallyvox {
namespace {

std::string string_text(std::string_view s) {
    std::string out;
    write_json_string(out, s);
    return out;
}

std::string number_json(double v) {
    std::string out;
    write_json_number(out, v);
    return out;
}

TEST(JsonWrite, EscapesStringsAndRepairsInvalidUtf8) {
    // Each byte that is not part of valid UTF-8 becomes its own U+FFFD (EF BF BD): the cut-off
    // pair E2 82 gives two, the encoded surrogate ED A0 80 three. Control characters below 0x20
    // are escaped, while 0x7F and the slash pass unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"", R"("")"},
        {"plain ASCII", R"("plain ASCII")"},
        {"quote\" back\\slash /", R"("quote\" back\\slash /")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("nul\0x\x01\x1f\x7f", 8), "\"nul\\u0000x\\u0001\\u001f\x7f\""},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x88", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x88\""},
        {"bad \xFF byte", "\"bad \xEF\xBF\xBD byte\""},
        {"cut \xE2\x82", "\"cut \xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"overlong \xC0\xAF", "\"overlong \xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"surrogate \xED\xA0\x80", "\"surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"too high \xF4\x90\x80\x80", "\"too high \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"lone continuation \x80!", "\"lone continuation \xEF\xBF\xBD!\""},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(string_text(input), expected) << input;
}

TEST(JsonWrite, WrittenStringsParseBackToTheSameValidText) {
    const char* pieces[] = {"a", "\"", "\\", "\n", "\x01", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x93\x88"};
    std::mt19937 rng(7);
    for (int round = 0; round < 1000; ++round) {
        std::string input;
        for (unsigned n = rng() % 12; n > 0; --n) {
            // About one piece in four is a random byte, which often breaks the UTF-8; the other
            // pieces are valid by themselves.
            if (rng() % 4 == 0) {
                input.push_back(static_cast<char>(rng() % 256));
            } else {
                input += pieces[rng() % std::size(pieces)];
            }
        }
        // The Json library's own dump() throws on invalid UTF-8, so it serves as a second opinion
        // on whether the input was valid.
        bool valid_utf8 = true;
        try {
            (void)Json(input).dump();
        } catch (const Json::type_error&) {
            valid_utf8 = false;
        }
        auto parsed = parse_json(string_text(input));
        ASSERT_TRUE(parsed.ok()) << parsed.error().display();
        if (valid_utf8) {
            EXPECT_EQ(parsed->get<std::string>(), input);
        } else {
            // The written text parses in either case, but repaired bytes cannot equal the broken
            // ones.
            EXPECT_NE(parsed->get<std::string>(), input);
        }
    }
}

TEST(JsonWrite, NumbersAreShortestRoundTripWithWholeValuesMarked) {
    // Plain notation runs from 0.00001 up to below 1e16, with ".0" added to whole values; outside
    // it the exponent form has no such mark. 9007199254740993 is 2^53 + 1, which no double holds,
    // so the literal itself is already ...992. JSON has no NaN or infinity, hence null.
    const std::pair<double, const char*> cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {100.0, "100.0"},
        {1000000.0, "1000000.0"},
        {187.25, "187.25"},
        {0.1, "0.1"},
        {0.0001, "0.0001"},
        {1e-5, "0.00001"},
        {1.5e-7, "1.5e-7"},
        {123456789.123, "123456789.123"},
        {9007199254740993.0, "9007199254740992.0"},
        {1e16, "1e16"},
        {-2.5e20, "-2.5e20"},
        {1e-300, "1e-300"},
        {9.999e15, "9999000000000000.0"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(number_json(value), expected) << expected;
}

TEST(JsonWrite, NumbersReadBackExactly) {
    std::mt19937_64 rng(11);
    for (int round = 0; round < 2000; ++round) {
        uint64_t bits = rng();
        double v;
        // Random bits reach tiny, huge and subnormal values alike. The patterns for NaN and
        // infinity are skipped because they are written as null.
        std::memcpy(&v, &bits, sizeof v);
        if (!std::isfinite(v)) continue;
        std::string text = number_json(v);
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    }
}

TEST(JsonWrite, IntegersAndDiagnosticNumberTexts) {
    std::string out;
    write_json_integer(out, std::numeric_limits<int64_t>::min());
    out.push_back(',');
    write_json_integer(out, 0);
    out.push_back(',');
    write_json_integer(out, std::numeric_limits<int64_t>::max());
    EXPECT_EQ(out, "-9223372036854775808,0,9223372036854775807");

    EXPECT_EQ(number_text(150.0), "150.0");
    // Unlike the JSON writer, number_text spells out values that are not finite.
    EXPECT_EQ(number_text(std::numeric_limits<double>::quiet_NaN()), "NaN");
    EXPECT_EQ(number_text(-std::numeric_limits<double>::infinity()), "-inf");
}

}  // namespace
}  // namespace tallyvox
