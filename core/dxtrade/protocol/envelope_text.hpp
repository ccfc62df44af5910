#pragma once
// One envelope of the stream, as JSON text, into its message. Nothing when the text is not JSON,
// is nested too deeply, or is not an object with a text "type".
//
// Two readers give the same message for every text. The stream uses `decode_envelope_text`
// (simdjson), which reads the busy messages itself and hands every other text to
// `decode_envelope_text_with_nlohmann`, the reader the first is checked against.
#include <optional>
#include <string_view>

#include "core/dxtrade/protocol/messages.hpp"

namespace tallyvox::dxtrade {

// Texts nested deeper than this are dropped unread, so that no frame can exhaust the stack of
// whatever later copies or prints the value.
inline constexpr int kMaxJsonDepth = 64;

std::optional<DxTradeMessage> decode_envelope_text(std::string_view text);
std::optional<DxTradeMessage> decode_envelope_text_with_nlohmann(std::string_view text);

}  // namespace tallyvox::dxtrade
