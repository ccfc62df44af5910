/*
 * Turns the two short-locate JSON shapes into ShortLocateRequest values, mapping each shape's
 * status words through its own table. Both decoders read their fields first and test one shared
 * flag afterwards, so a body that does not fit is refused before its values are used. They differ
 * in strictness: the order list reads its fields as required apart from the reject reason, while
 * the update takes optional fields and fills gaps from related ones.
 */
#include "core/dxtrade/mapping/short_locate.hpp"

#include <array>
#include <chrono>
#include <utility>

#include "core/dxtrade/protocol/wire_fields.hpp"

namespace tallyvox::dxtrade {

namespace {

using S = ShortLocateStatus;
using StatusWord = std::pair<std::string_view, ShortLocateStatus>;

// The array size must equal the number of rows: a spare element would hold an empty word, and
// look_up would then match an empty state to it instead of falling through to Pending.
constexpr std::array<StatusWord, 6> kLocateOrderStates{{
    {"PRICE_INQUIRED", S::Pending},
    {"LOCATE_OFFER_RECEIVED", S::Quoted},
    {"LOCATE_OFFER_ACCEPTED", S::Accepted},
    {"LOCATE_FILLED", S::Accepted},
    {"REJECTED", S::Failed},
    {"EXPIRED", S::Expired},
}};

constexpr std::array<StatusWord, 16> kLocateUpdateStatuses{{
    {"PENDING", S::Pending},
    {"SUBMITTED", S::Pending},
    {"PROCESSING", S::Pending},
    {"QUOTED", S::Quoted},
    {"OFFER", S::Quoted},
    {"AVAILABLE", S::Quoted},
    {"ACCEPTED", S::Accepted},
    {"FILLED", S::Accepted},
    {"CONFIRMED", S::Accepted},
    {"DECLINED", S::Declined},
    {"REJECTED_BY_USER", S::Declined},
    {"EXPIRED", S::Expired},
    {"TIMEOUT", S::Expired},
    {"FAILED", S::Failed},
    {"REJECTED", S::Failed},
    {"ERROR", S::Failed},
}};

// The match is exact and case-sensitive, so "quoted" is not found and gives Pending.
template <size_t N>
ShortLocateStatus look_up(const std::array<StatusWord, N>& table, std::string_view word) {
    for (const auto& [text, status] : table) {
        if (text == word) return status;
    }
    return S::Pending;
}

std::string now_iso() {
    using namespace std::chrono;
    return epoch_ms_to_iso(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace

ShortLocateStatus locate_order_status(std::string_view state) { return look_up(kLocateOrderStates, state); }

ShortLocateStatus locate_update_status(const std::optional<std::string>& status) {
    return status ? look_up(kLocateUpdateStatuses, *status) : S::Pending;
}

bool decode_short_locate_orders(const Json& body, std::vector<ShortLocateRequest>& out) {
    if (!body.is_array()) return false;
    out.reserve(body.size());
    // Shared by the Fields objects of all elements: one unfit element ends the whole decode.
    bool ok = true;
    for (const Json& element : body) {
        wire::Fields f(element, ok);
        int64_t order_id = f.integer("orderId");
        int64_t created_time = f.integer("createdTime");
        int64_t requested = f.integer("requestedQuantity");
        int64_t offer_quantity = f.integer("offerQuantity");
        // The value is not kept; the field is read only as part of the body's expected shape.
        f.integer("filledQuantity");
        int64_t expires_in = f.integer("expiresIn");
        double offer_price = f.number("offerPrice");
        f.number("fillPrice");
        double total_price = f.number("totalPrice");
        f.text("accountId");
        f.text("accountCode");
        std::string state = f.text("state");
        std::string symbol = f.text("symbol");
        std::string provider = f.text("provider");
        f.opt_text("rejectReason");
        // Elements decoded before the unfit one stay in out, so a caller must not take a false
        // result to mean an empty list.
        if (!ok) return false;

        ShortLocateRequest r;
        r.id = std::to_string(order_id);
        r.symbol = std::move(symbol);
        r.destination = std::move(provider);
        r.requestedQuantity = requested;
        // A creation time of zero or less counts as not given, and the time of decoding stands in
        // for it.
        r.createdAt = created_time >= 1 ? epoch_ms_to_iso(created_time) : now_iso();
        // Without an offered quantity of at least 1 the request carries no quote, whatever prices
        // the body holds.
        if (offer_quantity >= 1) {
            r.quote = ShortLocateQuote{offer_quantity, offer_price, total_price,
                                       expires_in >= 1 ? epoch_ms_to_iso(expires_in) : std::string{}};
        }
        r.status = locate_order_status(state);
        out.push_back(std::move(r));
    }
    return true;
}

bool decode_short_locate_update(const Json& body, ShortLocateRequest& out) {
    bool ok = true;
    wire::Fields f(body, ok);
    auto id = f.opt_text("id");
    auto request_id = f.opt_text("requestId");
    auto symbol = f.opt_text("symbol");
    auto destination = f.opt_text("destination");
    auto status = f.opt_text("status");
    auto expires_at = f.opt_text("expiresAt");
    f.opt_text("message");
    auto requested = f.opt_integer("requestedQuantity");
    auto quantity = f.opt_integer("quantity");
    auto available = f.opt_integer("availableQuantity");
    auto expiration_time = f.opt_integer("expirationTime");
    auto created_time = f.opt_integer("createdTime");
    auto rate = f.opt_number("rate");
    auto rate_per_share = f.opt_number("ratePerShare");
    auto total_cost = f.opt_number("totalCost");
    if (!ok) return false;
    // Either id will do, with "id" preferred. Up to this point out is untouched, so a refused
    // update leaves the caller's value as it was.
    if (!id && !request_id) return false;

    out.id = id ? std::move(*id) : std::move(*request_id);
    out.symbol = symbol.value_or("");
    out.destination = destination.value_or("");
    // Set before the quote is built, because the quote falls back on this quantity.
    out.requestedQuantity = requested ? *requested : quantity.value_or(0);
    // A total cost or an expiry alone makes no quote. When none of these three fields is present,
    // out.quote keeps whatever the caller passed in.
    if (available || rate || rate_per_share) {
        ShortLocateQuote q;
        q.ratePerShare = rate_per_share ? *rate_per_share : rate.value_or(0.0);
        q.availableQuantity = available.value_or(out.requestedQuantity);
        // A total from the server wins over the computed one. For example, quantity 300 and rate
        // 0.05 with nothing else give 300 requested, 300 available and a total cost of 15.
        q.totalCost = total_cost ? *total_cost : q.ratePerShare * static_cast<double>(q.availableQuantity);
        // The text form is taken as it stands and wins over the millisecond form; with neither,
        // expiresAt keeps its default.
        if (expires_at) {
            q.expiresAt = std::move(*expires_at);
        } else if (expiration_time) {
            q.expiresAt = epoch_ms_to_iso(*expiration_time);
        }
        out.quote = std::move(q);
    }
    out.createdAt = created_time ? epoch_ms_to_iso(*created_time) : now_iso();
    out.status = locate_update_status(status);
    return true;
}

}  // namespace tallyvox::dxtrade
