#pragma once
// Turns one incoming payload into its record, for the negotiated server version.
#include <string>
#include <string_view>
#include <variant>

#include "core/ibkr/tws/messages.hpp"

namespace tallyvox::ibkr::tws {

struct DecodeError {
    int msg_id = 0;  // 0 when even the id could not be read
    std::string message;
};

using Decoded = std::variant<Incoming, DecodeError>;

// Never throws; a message that does not fit its layout gives a DecodeError naming the field.
// `leftover`, when given, receives the number of fields the layout did not read.
Decoded decode_message(std::string_view payload, int server_version, size_t* leftover = nullptr);

}  // namespace tallyvox::ibkr::tws
