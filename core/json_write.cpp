#include "core/json_write.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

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

// Length of the well-formed UTF-8 sequence starting at p (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0 when the bytes there are not one.
size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
    unsigned char c = p[0];
    size_t left = static_cast<size_t>(end - p);
    auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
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

size_t format_number(char* buf, size_t size, double value) {
    double a = std::fabs(value);
    std::to_chars_result r;
    if (a == 0 || (a >= 1e-5 && a < 1e16)) {
        r = std::to_chars(buf, buf + size, value, std::chars_format::fixed);
    } else {
        r = std::to_chars(buf, buf + size, value, std::chars_format::scientific);
    }
    size_t n = static_cast<size_t>(r.ptr - buf);
    if (std::memchr(buf, '.', n) == nullptr && std::memchr(buf, 'e', n) == nullptr) {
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
            size_t n = utf8_sequence_length(p, end);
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
