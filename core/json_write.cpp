/*
 * Appends JSON tokens to a caller's string, and turns doubles into text for use outside JSON as
 * well. Both number paths end in format_number, which takes the shortest digits from std::to_chars
 * and then tidies the exponent or adds a fraction; its callers deal with NaN and infinities first.
 * Strings are copied in runs of plain bytes, and a table built at compile time marks the bytes at
 * which a run has to stop.
 */
#include "core/json_write.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/utf8.hpp"

namespace tallyvox {

namespace {

// Characters that need attention: quote, backslash, control characters and every non-ASCII byte.
constexpr bool needs_care(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }

struct CareTable {
    bool care[256];
    constexpr CareTable() : care() {
        for (int i = 0; i < 256; ++i) care[i] = needs_care(static_cast<unsigned char>(i));
    }
};
constexpr CareTable kCare;

// Expects a finite value; an infinity would come out as "inf.0". Returns the length, since buf
// gets no terminating NUL.
size_t format_number(char* buf, size_t size, double value) {
    double a = std::fabs(value);
    std::to_chars_result r;
    if (a == 0 || (a >= 1e-5 && a < 1e16)) {
        r = std::to_chars(buf, buf + size, value, std::chars_format::fixed);
    } else {
        r = std::to_chars(buf, buf + size, value, std::chars_format::scientific);
    }
    size_t n = static_cast<size_t>(r.ptr - buf);
    if (const char* e = static_cast<const char*>(std::memchr(buf, 'e', n))) {
        // "1e+16" -> "1e16", "1.5e-07" -> "1.5e-7"
        char* w = buf + (e - buf) + 1;
        // q reads ahead of w, so the text shrinks in place: for "1e+16" q skips the '+' and "16"
        // moves one place left. The zero-skipping stops before the last digit, so an exponent is
        // never left empty.
        const char* q = w;
        if (*q == '+') {
            ++q;
        } else if (*q == '-') {
            *w++ = *q++;
        }
        while (q < buf + n - 1 && *q == '0') ++q;
        while (q < buf + n) *w++ = *q++;
        return static_cast<size_t>(w - buf);
    }
    if (std::memchr(buf, '.', n) == nullptr) {
        buf[n++] = '.';
        buf[n++] = '0';
    }
    return n;
}

}  // namespace

void write_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    out.push_back('"');
    while (p < end) {
        const auto* run = p;
        while (p < end && !kCare.care[*p]) ++p;
        if (p != run) out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
        if (p == end) break;
        unsigned char c = *p;
        if (c >= 0x80) {
            size_t n = utf8_sequence_length(
                std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(end - p)));
            // Only one byte is replaced, and scanning resumes at the next, so valid text right
            // after a broken sequence survives.
            if (n == 0) {
                out.append("\xEF\xBF\xBD", 3);
                ++p;
            } else {
                out.append(reinterpret_cast<const char*>(p), n);
                p += n;
            }
            continue;
        }
        switch (c) {
            case '"': out.append("\\\"", 2); break;
            case '\\': out.append("\\\\", 2); break;
            case '\n': out.append("\\n", 2); break;
            case '\r': out.append("\\r", 2); break;
            case '\t': out.append("\\t", 2); break;
            case '\b': out.append("\\b", 2); break;
            case '\f': out.append("\\f", 2); break;
            default: {
                char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out.append(esc, 6);
            }
        }
        ++p;
    }
    out.push_back('"');
}

void write_json_number(std::string& out, double value) {
    if (!std::isfinite(value)) {
        write_json_null(out);
        return;
    }
    char buf[64];
    out.append(buf, format_number(buf, sizeof buf, value));
}

void write_json_integer(std::string& out, int64_t value) {
    // The longest int64_t, the minimum, takes 20 characters with its sign.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, static_cast<size_t>(r.ptr - buf));
}

std::string number_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buf[64];
    return std::string(buf, format_number(buf, sizeof buf, value));
}

}  // namespace tallyvox
