/*
 * Serialises a stream message compactly, omitting an absent account and replacing invalid UTF-8
 * instead of throwing.
 */
#include "sim/dxtrade/stream_message.hpp"

namespace tallyvox::sim {

std::string StreamMessage::envelope() const {
    nlohmann::json out = {{"type", type}, {"body", body}};
    if (account_id) out["accountId"] = *account_id;
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tallyvox::sim
