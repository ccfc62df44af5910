/*
 * Cuts a stream frame into parts at each '|' and applies the decoded messages to the state. Parts
 * made of digits are skipped, the first that looks like a tracking id is kept, and the rest are
 * tried as JSON envelopes. A part that cannot be decoded is dropped and the ones after it are
 * still read. Parsing leaves the state alone; the caller passes each message to apply_message.
 */
#include "core/dxtrade/atmosphere.hpp"

#include <algorithm>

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

// Scans the raw text so that deep nesting is refused before any JSON tree is built. Brackets
// inside strings do not count, and a backslash skips the next character so that \" does not end
// the string.
bool nested_too_deep(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

std::optional<DxTradeMessage> decode_part(std::string_view part) {
    if (nested_too_deep(part)) return std::nullopt;
    Json value = Json::parse(part.begin(), part.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    auto envelope = WsEnvelope::from_json(std::move(value));
    if (!envelope) return std::nullopt;
    return std::move(*envelope).into_message();
}

}  // namespace

AtmosphereFrame parse_atmosphere_frame(std::string_view frame) {
    AtmosphereFrame out;
    size_t start = 0;
    // "12|{...}|" gives "12", the object and an empty last part; `start` then passes the size and
    // ends the loop.
    while (start <= frame.size()) {
        size_t bar = frame.find('|', start);
        if (bar == std::string_view::npos) bar = frame.size();
        std::string_view part = frame.substr(start, bar - start);
        start = bar + 1;
        if (part.empty() || all_digits(part)) continue;
        if (!out.tracking_id && is_tracking_id(part)) {
            out.tracking_id = std::string(part);
            continue;
        }
        if (auto message = decode_part(part)) out.messages.push_back(std::move(*message));
    }
    return out;
}

void apply_message(AppState& state, DxTradeMessage message) {
    for (auto& event : std::move(message).into_broker_events()) state.apply(std::move(event));
}

}  // namespace tallyvox::dxtrade::ws
