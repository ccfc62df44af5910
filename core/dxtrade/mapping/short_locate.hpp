#pragma once
// The short-locate bodies of the stream and the two status vocabularies the server uses.
#include <optional>
#include <string_view>
#include <vector>

#include "core/types.hpp"

namespace tallyvox::dxtrade {

// SHORT_LOCATE_ORDER states: any other text is Pending.
ShortLocateStatus locate_order_status(std::string_view state);
// SHORT_LOCATE_UPDATE family status words: absent or any other text is Pending.
ShortLocateStatus locate_update_status(const std::optional<std::string>& status);

// A list of ShortLocateOrderWire; false when the body does not fit.
bool decode_short_locate_orders(const Json& body, std::vector<ShortLocateRequest>& out);
// One ShortLocateUpdateBody; false when it does not fit or names no id.
bool decode_short_locate_update(const Json& body, ShortLocateRequest& out);

}  // namespace tallyvox::dxtrade
