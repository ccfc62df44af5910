/*
 * Builds the JSON bodies for placing an order and closing a position, shapes random bits into
 * identifiers, and turns a pre-check answer into one line of text. gwt_number and uuid_v4 each
 * take a value such as random_128 draws, and gwt_request_id joins a number and a suffix.
 * order_body passes the instrument id through parse_instrument_id and the quantity through
 * signed_quantity. Nothing is kept between calls.
 */
#include "core/dxtrade/mapping/order_body.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <random>

#include <nlohmann/json.hpp>

#include "core/dxtrade/mapping/order_terms.hpp"
#include "core/utf8.hpp"

namespace tallyvox::dxtrade {

using nlohmann::json;

Random128 random_128() {
    std::random_device device;
    Random128 out{};
    for (size_t i = 0; i < out.size(); i += 4) {
        uint32_t word = device();
        for (size_t k = 0; k < 4; ++k) out[i + k] = static_cast<uint8_t>(word >> (8 * k));
    }
    return out;
}

int gwt_number(const Random128& value) {
    uint32_t rest = 0;
    // Reads the bytes as one big number, most significant first, modulo 9000, so the result lies
    // in 1000 to 9999. Reducing at each byte keeps the sum at or below 8999 * 256 + 255 = 2303999,
    // well inside 32 bits. A value of 9001 gives 1001.
    for (uint8_t byte : value) rest = (rest * 256 + byte) % 9000;
    return static_cast<int>(rest) + 1000;
}

std::string gwt_request_id(int n, std::string_view suffix) {
    std::string out = "gwt-uid-" + std::to_string(n) + "-";
    out.append(suffix);
    return out;
}

std::string uuid_v4(Random128 bytes) {
    // The high half of byte 6 becomes 4, the version, and the top two bits of byte 8 become 10,
    // the variant: 0xFF turns into 0x4F and 0xBF.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[bytes[i] >> 4]);
        out.push_back(hex[bytes[i] & 0x0F]);
    }
    return out;
}

std::optional<int64_t> parse_instrument_id(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        // from_chars takes no "+", so the sign is stripped here and only a minus is put back:
        // "+42" gives 42, and "--5" fails the digit check.
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Parse with the sign so that the most negative value still fits.
    std::string digits = negative ? "-" + std::string(text) : std::string(text);
    int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

namespace {

// Whole quantities other than zero go out as JSON integers; everything else as a float.
json signed_quantity(const OrderTicket& ticket) {
    double magnitude = std::fabs(ticket.quantity);
    // The side alone decides the sign: selling 100 or -100 gives -100, buying either gives 100.
    double value = ticket.side == Side::Sell ? -magnitude : magnitude;
    constexpr double int64_limit = 9223372036854775808.0;  // 2^63
    // The limit is strict because 2^63 itself does not fit int64_t and the cast would be
    // undefined.
    if (std::isfinite(value) && value != 0 && std::trunc(value) == value && std::fabs(value) < int64_limit) {
        return static_cast<int64_t>(value);
    }
    return value;
}

}  // namespace

std::string order_body(const OrderTicket& ticket, const std::string& account_id,
                       const std::optional<std::string>& default_route, const std::string& request_id) {
    json leg = json::object();
    if (ticket.instrument_id) {
        // An id that does not parse as a 64-bit whole number is left out, and the leg names its
        // symbol alone.
        if (auto id = parse_instrument_id(*ticket.instrument_id)) leg["instrumentId"] = *id;
    }
    leg["positionEffect"] = ticket.position_effect.value_or("OPENING");
    leg["ratioQuantity"] = 1;
    leg["symbol"] = ticket.symbol;

    json body = json::object();
    body["accountId"] = account_id;
    if (default_route) body["additionalParameters"] = json{{"DXBRO_ROUTING", *default_route}};
    body["legs"] = json::array({leg});
    // StopLimit sets both flags. A price the order type does not use is dropped, and a missing one
    // is not sent.
    bool has_limit = ticket.order_type == OrderType::Limit || ticket.order_type == OrderType::StopLimit;
    bool has_stop = ticket.order_type == OrderType::StopMarket || ticket.order_type == OrderType::StopLimit;
    if (has_limit && ticket.limit_price) body["limitPrice"] = *ticket.limit_price;
    body["orderSide"] = dxtrade_word(ticket.side);
    body["orderType"] = dxtrade_word(ticket.order_type);
    body["quantity"] = signed_quantity(ticket);
    body["requestId"] = request_id;
    if (has_stop && ticket.stop_price) body["stopPrice"] = *ticket.stop_price;
    body["timeInForce"] = dxtrade_word(ticket.tif);
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string close_position_body(const std::optional<std::string>& account_id, const std::string& position_code,
                                const std::string& symbol, const std::string& request_id) {
    // ordered_json prints members in the order they are added here, where plain json sorts them by
    // name.
    nlohmann::ordered_json key = nlohmann::ordered_json::object();
    if (account_id) key["accountId"] = *account_id;
    key["positionCode"] = position_code;
    key["symbol"] = symbol;
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["positionKey"] = std::move(key);
    body["requestId"] = request_id;
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string precheck_answer_line(std::string_view body) {
    // With exceptions off, a body that is not JSON gives a discarded value; it is no object, so
    // the start of the raw text is reported.
    json answer = json::parse(body, nullptr, false);
    const json* resulting = answer.is_object() && answer.contains("resultingBP") ? &answer["resultingBP"] : nullptr;
    if (resulting == nullptr || !resulting->is_number()) {
        return "[order] pre-check response: " + first_chars(body, 500);
    }
    double effect = 0;
    if (auto it = answer.find("estimatedBPEffect"); it != answer.end() && it->is_number()) effect = it->get<double>();
    bool pdt = false;
    if (auto m = answer.find("metrics"); m != answer.end() && m->is_object()) {
        auto p = m->find("potentialDayTrader");
        pdt = p != m->end() && p->is_boolean() && p->get<bool>();
    }
    const char* format = "[order] pre-check: resultingBP=%.2f, estimatedBPEffect=%.4f, PDT=%s";
    double bp = resulting->get<double>();
    const char* pdt_text = pdt ? "true" : "false";
    // The first call only measures; the second writes size + 1 bytes, the extra one being the
    // string's own terminator.
    std::string line(static_cast<size_t>(std::snprintf(nullptr, 0, format, bp, effect, pdt_text)), '\0');
    std::snprintf(line.data(), line.size() + 1, format, bp, effect, pdt_text);
    return line;
}

}  // namespace tallyvox::dxtrade
