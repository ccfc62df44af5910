#pragma once
// Atmosphere framing of the DXtrade stream: "|"-separated parts, each a length prefix, the
// connection's tracking id or one JSON envelope.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dxtrade/protocol/messages.hpp"
#include "core/state.hpp"

namespace tallyvox::dxtrade::ws {

struct AtmosphereFrame {
    std::optional<std::string> tracking_id;  // the first 36-character id part of the frame
    std::vector<DxTradeMessage> messages;    // in frame order
};

// Never fails: unusable parts are dropped one at a time, the rest of the frame is still used.
// With message-size tracking every message comes as "length|payload" (the length in UTF-16
// code units); the length delimits it, so a "|" inside a JSON string is kept. Only text without
// a valid length is split at every "|".
AtmosphereFrame parse_atmosphere_frame(std::string_view frame);

// The message's events applied to `state` in order.
void apply_message(AppState& state, DxTradeMessage message);

}  // namespace tallyvox::dxtrade::ws
