#pragma once
// The TWS API text encoding: length-prefixed frames of NUL-terminated fields, and the value
// spellings of both directions. Knows nothing of accounts or orders.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallyvox::ibkr::tws {

// Official clients treat a longer payload as a fatal bad-length error.
inline constexpr size_t kMaxPayload = 0xFFFFFF;
inline constexpr int64_t kUnsetInt = 2147483647;
inline constexpr std::string_view kUnsetDoubleText = "1.7976931348623157e+308";

// Builds one outgoing message; every field, the last included, is followed by a NUL.
class MessageBuilder {
public:
    MessageBuilder& add(std::string_view text);
    MessageBuilder& add(const char* text) { return add(std::string_view(text)); }
    MessageBuilder& add(const std::string& text) { return add(std::string_view(text)); }
    MessageBuilder& add(int64_t value);
    MessageBuilder& add(int value) { return add(static_cast<int64_t>(value)); }
    MessageBuilder& add(double value);
    MessageBuilder& add(bool value) { return add(std::string_view(value ? "1" : "0")); }
    // Empty field for an absent value.
    MessageBuilder& add(std::optional<double> value);
    MessageBuilder& empty() { return add(std::string_view()); }

    const std::string& payload() const { return payload_; }

private:
    std::string payload_;
};

// Four-byte big-endian length, then the payload.
std::string frame_payload(std::string_view payload);

// Plain decimal text without exponent or locale ("150.25", "10", "0.5").
std::string format_decimal(double value);

// Gathers bytes from the socket and hands out whole frame payloads.
class FrameBuffer {
public:
    void append(const char* data, size_t size) { buffer_.append(data, size); }
    // The next whole payload, if one is complete. A declared length above kMaxPayload makes
    // the buffer bad for good (the stream cannot be resynchronised).
    std::optional<std::string> next();
    bool bad() const { return bad_; }
    size_t declared_length() const { return declared_; }
    // Bytes received but not yet handed out (part of a frame).
    size_t pending() const { return buffer_.size() - offset_; }

private:
    std::string buffer_;
    size_t offset_ = 0;
    size_t declared_ = 0;
    bool bad_ = false;
};

// Splits a payload into its fields. A payload whose last field lacks its NUL is malformed.
bool split_fields(std::string_view payload, std::vector<std::string_view>& out);

// Reads fields in order. The first problem (missing field, value that does not parse) is kept
// and later reads return neutral values, so a decoder checks error() once at the end.
class FieldReader {
public:
    explicit FieldReader(std::vector<std::string_view> fields) : fields_(std::move(fields)) {}

    std::string_view raw(const char* what);
    std::string str(const char* what) { return std::string(raw(what)); }
    // Free text: \uXXXX escapes decoded to UTF-8.
    std::string text(const char* what);
    // Empty reads as 0.
    int64_t int64(const char* what);
    int int32(const char* what);
    bool boolean(const char* what);
    // Empty, Double.MAX in any spelling read as absent; "Infinity" reads as infinity.
    std::optional<double> dbl(const char* what);
    // Quantities: also the integer sentinels read as absent.
    std::optional<double> decimal(const char* what);
    void skip(size_t count, const char* what);

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    void fail(std::string message);
    size_t remaining() const { return pos_ < fields_.size() ? fields_.size() - pos_ : 0; }
    size_t position() const { return pos_; }

private:
    std::vector<std::string_view> fields_;
    size_t pos_ = 0;
    std::string error_;
};

// Decodes \uXXXX escapes (surrogate pairs included) to UTF-8; anything else is kept as it is.
std::string unescape_unicode(std::string_view text);

// Strict parsers shared by the decoder and the simulator.
std::optional<int64_t> parse_int(std::string_view text);
std::optional<double> parse_double(std::string_view text);

}  // namespace tallyvox::ibkr::tws
