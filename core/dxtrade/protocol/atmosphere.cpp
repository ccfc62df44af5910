#include "core/dxtrade/protocol/atmosphere.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/dxtrade/protocol/envelope_text.hpp"

namespace tallyvox::dxtrade::ws {

namespace {

bool all_digits(std::string_view part) {
    return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_tracking_id(std::string_view part) {
    return part.size() == 36 && std::all_of(part.begin(), part.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
           });
}

// The end (a byte offset) of the `units` UTF-16 code units of text that start at `from`: the
// server and its browser client count a message's length in those. Nothing when the text ends
// first or the count would end inside a character.
std::optional<size_t> end_of_units(std::string_view text, size_t from, size_t units) {
    size_t at = from;
    while (units > 0) {
        // A run of ASCII counts one unit a byte: eight bytes at a time.
        while (units >= 8 && text.size() - at >= 8) {
            uint64_t block;
            std::memcpy(&block, text.data() + at, 8);
            if (block & 0x8080808080808080ULL) break;
            at += 8;
            units -= 8;
        }
        if (units == 0) break;
        if (at >= text.size()) return std::nullopt;
        const auto lead = static_cast<unsigned char>(text[at]);
        size_t bytes = 1;
        size_t width = 1;
        if (lead >= 0xF0 && lead < 0xF8) {
            bytes = 4;
            width = 2;  // a surrogate pair
        } else if (lead >= 0xE0 && lead < 0xF0) {
            bytes = 3;
        } else if (lead >= 0xC0 && lead < 0xE0) {
            bytes = 2;
        }
        if (width > units || bytes > text.size() - at) return std::nullopt;
        at += bytes;
        units -= width;
    }
    return at;
}

// "length|payload" at `at`, when the length is a plain decimal number, the payload fits in the
// frame and what follows it is the end, a "|" or the next length. The payload's end, or nothing.
std::optional<size_t> sized_message_end(std::string_view frame, size_t at, size_t& payload_start) {
    size_t bar = frame.find('|', at);
    if (bar == std::string_view::npos || bar == at || bar - at > 9) return std::nullopt;
    std::string_view digits = frame.substr(at, bar - at);
    if (!all_digits(digits)) return std::nullopt;
    size_t length = 0;
    for (char c : digits) length = length * 10 + static_cast<size_t>(c - '0');
    auto end = end_of_units(frame, bar + 1, length);
    if (!end) return std::nullopt;
    if (*end < frame.size() && frame[*end] != '|' && !(frame[*end] >= '0' && frame[*end] <= '9')) return std::nullopt;
    payload_start = bar + 1;
    return end;
}

// One "|"-free part: a length prefix left over, the tracking id, or a JSON envelope.
void take_part(std::string_view part, AtmosphereFrame& out) {
    if (part.empty() || all_digits(part)) return;
    if (!out.tracking_id && is_tracking_id(part)) {
        out.tracking_id = std::string(part);
        return;
    }
    if (auto message = decode_envelope_text(part)) out.messages.push_back(std::move(*message));
}

// Text without a usable length: its parts between "|" one by one.
void take_parts(std::string_view text, AtmosphereFrame& out) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t bar = text.find('|', start);
        if (bar == std::string_view::npos) bar = text.size();
        take_part(text.substr(start, bar - start), out);
        start = bar + 1;
    }
}

}  // namespace

AtmosphereFrame parse_atmosphere_frame(std::string_view frame) {
    AtmosphereFrame out;
    size_t at = 0;
    while (at < frame.size()) {
        if (frame[at] == '|') {
            ++at;
            continue;
        }
        size_t payload_start = 0;
        if (auto end = sized_message_end(frame, at, payload_start)) {
            std::string_view payload = frame.substr(payload_start, *end - payload_start);
            // A JSON message is one part whatever it holds; anything else (the opening
            // "id|interval|padding" message) is split at its bars.
            if (!payload.empty() && payload.front() == '{') {
                take_part(payload, out);
            } else {
                take_parts(payload, out);
            }
            at = *end;
            continue;
        }
        size_t bar = frame.find('|', at);
        if (bar == std::string_view::npos) bar = frame.size();
        take_part(frame.substr(at, bar - at), out);
        at = bar;
    }
    return out;
}

void apply_message(AppState& state, DxTradeMessage message) {
    for (auto& event : std::move(message).into_broker_events()) state.apply(std::move(event));
}

}  // namespace tallyvox::dxtrade::ws
