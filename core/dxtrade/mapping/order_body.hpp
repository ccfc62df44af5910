#pragma once
// The JSON bodies of the DXtrade order requests and the pre-check report line. Pure: the random
// parts (request id number, UUID) come in as arguments so that the bodies can be checked exactly.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/order_terms.hpp"

namespace tallyvox::dxtrade {

using Random128 = std::array<uint8_t, 16>;

// 16 bytes from the operating system's random source.
Random128 random_128();

// The random 128-bit value as an unsigned big-endian number, modulo 9000, plus 1000.
int gwt_number(const Random128& value);
// "gwt-uid-{N}-{suffix}".
std::string gwt_request_id(int n, std::string_view suffix);
// A version-4 UUID in its hyphenated lower-case form, made from the given random bytes.
std::string uuid_v4(Random128 bytes);

struct OrderTicket {
    std::string symbol;
    Coded<Side> side;
    Coded<OrderType> order_type;
    double quantity = 0;
    std::optional<double> limit_price;
    std::optional<double> stop_price;
    Coded<TimeInForce> tif;
    std::optional<std::string> position_effect;
    std::optional<std::string> instrument_id;
};

// A signed 64-bit decimal integer with an optional leading "+" or "-", nothing else.
std::optional<int64_t> parse_instrument_id(std::string_view text);

// The order body, compact, keys in alphabetical order. `account_id` is empty when the handle
// has none; `default_route` adds additionalParameters.
std::string order_body(const OrderTicket& ticket, const std::string& account_id,
                       const std::optional<std::string>& default_route, const std::string& request_id);

// The close-position body: positionKey {accountId (only with an account), positionCode, symbol},
// then requestId.
std::string close_position_body(const std::optional<std::string>& account_id, const std::string& position_code,
                                const std::string& symbol, const std::string& request_id);

// The "[order] pre-check..." line (without line feed) for a pre-check answered with a success
// status and this body.
std::string precheck_answer_line(std::string_view body);

}  // namespace tallyvox::dxtrade
