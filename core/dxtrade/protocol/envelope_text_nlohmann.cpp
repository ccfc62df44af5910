// The envelope read with nlohmann-json: every message type, and every text the fast reader leaves.
#include "core/dxtrade/protocol/envelope_text.hpp"

namespace tallyvox::dxtrade {

namespace {

// Counts open brackets outside strings without checking that they match: 64 open at once pass, the
// 65th returns true.
bool nested_too_deep(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') {
                // Skips the escaped character, so that \" does not end the string and expose
                // brackets inside it to the count.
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

}  // namespace

std::optional<DxTradeMessage> decode_envelope_text_with_nlohmann(std::string_view text) {
    if (nested_too_deep(text)) return std::nullopt;
    Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    // With exceptions off, a text that is not JSON comes back as a discarded value, which must be
    // caught before it is used as an envelope.
    if (value.is_discarded()) return std::nullopt;
    auto envelope = WsEnvelope::from_json(std::move(value));
    if (!envelope) return std::nullopt;
    return std::move(*envelope).into_message();
}

}  // namespace tallyvox::dxtrade
