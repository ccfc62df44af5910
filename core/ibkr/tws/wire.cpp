/*
 * Converts between C++ values and the wire format of NUL-terminated text fields behind a length
 * prefix. Going out, MessageBuilder collects the fields and frame_payload adds the length. Coming
 * in, FrameBuffer::next cuts one payload from the collected bytes, split_fields divides it into
 * views, and FieldReader parses those strictly in order. The views point into the payload, which
 * must outlive them. FieldReader keeps its first error and from then on returns defaults, so a
 * whole layout can be read before the error is checked.
 */
#include "core/ibkr/tws/wire.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace tallyvox::ibkr::tws {

// Nothing is escaped: a NUL inside `text` would become a field boundary.
MessageBuilder& MessageBuilder::add(std::string_view text) {
    payload_.append(text);
    payload_.push_back('\0');
    return *this;
}

// The temporary string lives until the full expression ends, after its bytes are copied.
MessageBuilder& MessageBuilder::add(int64_t value) { return add(std::string_view(std::to_string(value))); }

MessageBuilder& MessageBuilder::add(double value) { return add(std::string_view(format_decimal(value))); }

MessageBuilder& MessageBuilder::add(std::optional<double> value) {
    return value ? add(*value) : empty();
}

// The length is big-endian and leaves out its own four bytes: a payload of 300 bytes starts with
// 00 00 01 2C.
std::string frame_payload(std::string_view payload) {
    std::string out;
    out.reserve(payload.size() + 4);
    auto n = static_cast<uint32_t>(payload.size());
    out.push_back(static_cast<char>((n >> 24) & 0xFF));
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    out.push_back(static_cast<char>((n >> 8) & 0xFF));
    out.push_back(static_cast<char>(n & 0xFF));
    out.append(payload);
    return out;
}

std::string format_decimal(double value) {
    if (!std::isfinite(value)) return "";
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (res.ec != std::errc()) return "";
    std::string text(buf, res.ptr);
    if (text == "-0") text = "0";
    return text;
}

// Gives one payload a call, so it is called until it returns nothing. That means either that more
// bytes are needed or that the stream is bad, which is final: after a wrong length the next
// frame's start cannot be found.
std::optional<std::string> FrameBuffer::next() {
    if (bad_) return std::nullopt;
    if (buffer_.size() - offset_ < 4) {
        return std::nullopt;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + offset_);
    size_t len = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | size_t(p[3]);
    declared_ = len;
    // Checked before waiting for the body, so that an absurd length does not keep the buffer
    // growing.
    if (len > kMaxPayload) {
        bad_ = true;
        return std::nullopt;
    }
    if (buffer_.size() - offset_ < 4 + len) return std::nullopt;
    std::string payload = buffer_.substr(offset_ + 4, len);
    offset_ += 4 + len;
    // Read bytes stay in front of offset_ and are dropped when nothing is left or past 64 KiB,
    // which spares moving the remainder for every frame.
    if (offset_ == buffer_.size()) {
        buffer_.clear();
        offset_ = 0;
    } else if (offset_ > 65536) {
        buffer_.erase(0, offset_);
        offset_ = 0;
    }
    return payload;
}

// "a\0\0b\0" gives "a", "" and "b": the last NUL ends a field and does not open another. An
// unterminated tail returns false, with the fields before it already in `out`. An empty payload
// gives no fields and true.
bool split_fields(std::string_view payload, std::vector<std::string_view>& out) {
    out.clear();
    size_t start = 0;
    while (start < payload.size()) {
        size_t nul = payload.find('\0', start);
        if (nul == std::string_view::npos) return false;
        out.push_back(payload.substr(start, nul - start));
        start = nul + 1;
    }
    return true;
}

std::optional<int64_t> parse_int(std::string_view text) {
    if (text.empty()) return std::nullopt;
    int64_t v = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // from_chars does not accept a leading plus.
    if (*first == '+') ++first;
    auto res = std::from_chars(first, last, v);
    // The whole text must be used up, so "12a" is refused rather than read as 12.
    if (res.ec != std::errc() || res.ptr != last) return std::nullopt;
    return v;
}

std::optional<double> parse_double(std::string_view text) {
    if (text.empty()) return std::nullopt;
    if (text == "Infinity" || text == "inf") return std::numeric_limits<double>::infinity();
    if (text == "-Infinity" || text == "-inf") return -std::numeric_limits<double>::infinity();
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (*first == '+') ++first;
    double v = 0;
    auto res = std::from_chars(first, last, v, std::chars_format::general);
    if (res.ec == std::errc::result_out_of_range) return std::nullopt;
    if (res.ec != std::errc() || res.ptr != last || std::isnan(v)) return std::nullopt;
    return v;
}

void FieldReader::fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
}

// After an error this returns an empty field without advancing. The typed readers take empty as
// their default, so no second error arises.
std::string_view FieldReader::raw(const char* what) {
    if (!error_.empty()) return {};
    if (pos_ >= fields_.size()) {
        fail(std::string("missing field ") + what);
        return {};
    }
    return fields_[pos_++];
}

std::string FieldReader::text(const char* what) { return unescape_unicode(raw(what)); }

int64_t FieldReader::int64(const char* what) {
    auto f = raw(what);
    if (f.empty()) return 0;
    auto v = parse_int(f);
    if (!v) {
        fail(std::string("field ") + what + " is not an integer: '" + std::string(f.substr(0, 40)) + "'");
        return 0;
    }
    return *v;
}

// When int64 has failed it returns 0, which passes the range check. 2147483648 fails it.
int FieldReader::int32(const char* what) {
    int64_t v = int64(what);
    if (v > std::numeric_limits<int>::max() || v < std::numeric_limits<int>::min()) {
        fail(std::string("field ") + what + " is out of range");
        return 0;
    }
    return static_cast<int>(v);
}

bool FieldReader::boolean(const char* what) {
    auto f = raw(what);
    if (f.empty() || f == "0" || f == "false") return false;
    if (f == "1" || f == "true") return true;
    // Any other integer counts as a flag too: "2" is true.
    auto v = parse_int(f);
    if (!v) {
        fail(std::string("field ") + what + " is not a flag: '" + std::string(f.substr(0, 40)) + "'");
        return false;
    }
    return *v != 0;
}

std::optional<double> FieldReader::dbl(const char* what) {
    auto f = raw(what);
    if (f.empty()) return std::nullopt;
    auto v = parse_double(f);
    if (!v) {
        // Spellings of Double.MAX that overflow a strict parse still mean "unset".
        if (f.find("308") != std::string_view::npos && f.find_first_of("eE") != std::string_view::npos) {
            return std::nullopt;
        }
        fail(std::string("field ") + what + " is not a number: '" + std::string(f.substr(0, 40)) + "'");
        return std::nullopt;
    }
    // "1.7976931348623157E308" parses to exactly this value, the API's mark for unset. Infinity is
    // let through here, unlike in decimal().
    if (*v == std::numeric_limits<double>::max()) return std::nullopt;
    return v;
}

std::optional<double> FieldReader::decimal(const char* what) {
    auto f = raw(what);
    // Compared as text before parsing, because these integer markers for unset would otherwise
    // pass as real, huge quantities.
    if (f == "2147483647" || f == "9223372036854775807" || f == "-9223372036854775808") return std::nullopt;
    if (f.empty()) return std::nullopt;
    auto v = parse_double(f);
    if (!v || !std::isfinite(*v)) {
        if (f.find("308") != std::string_view::npos) return std::nullopt;
        fail(std::string("field ") + what + " is not a quantity: '" + std::string(f.substr(0, 40)) + "'");
        return std::nullopt;
    }
    if (*v == std::numeric_limits<double>::max()) return std::nullopt;
    return v;
}

// Reading through raw() makes a message that is too short fail here, under the name `what`.
void FieldReader::skip(size_t count, const char* what) {
    for (size_t i = 0; i < count && error_.empty(); ++i) raw(what);
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<uint32_t> read_escape(std::string_view s, size_t i) {
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return std::nullopt;
    uint32_t v = 0;
    for (size_t k = 2; k < 6; ++k) {
        int h = hex_value(s[i + k]);
        if (h < 0) return std::nullopt;
        v = v * 16 + static_cast<uint32_t>(h);
    }
    return v;
}

// The size of `cp` sets the byte count: 0xE9 takes two, 0xC0 | 3 and 0x80 | 0x29, giving C3 A9.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

std::string unescape_unicode(std::string_view s) {
    if (s.find("\\u") == std::string_view::npos) return std::string(s);
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        auto cp = read_escape(s, i);
        if (!cp) {
            out.push_back(s[i++]);
            continue;
        }
        i += 6;
        uint32_t c = *cp;
        // Characters above 0xFFFF come as two escapes: D83D and DE00 give 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600. A half without its partner becomes U+FFFD, since it has no valid UTF-8
        // form, and whatever follows it is read on its own.
        if (c >= 0xD800 && c <= 0xDBFF) {
            auto low = read_escape(s, i);
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                i += 6;
                c = 0x10000 + ((c - 0xD800) << 10) + (*low - 0xDC00);
            } else {
                c = 0xFFFD;
            }
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        append_utf8(out, c);
    }
    return out;
}

}  // namespace tallyvox::ibkr::tws
