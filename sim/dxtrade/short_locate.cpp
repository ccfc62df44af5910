/*
 * Simulates short locates from price inquiry to fill, and keeps the shares each account has
 * located. issue() records an inquiry, a later tick() turns it into a priced offer, and accept()
 * or decline() settles it; an offer left too long expires. At least one tick must therefore pass
 * between issuing and accepting. State changes are appended to `out` as stream messages, while the
 * returned DeskAnswer only tells whether the request was taken. Accepted shares go into
 * available_, keyed by account and symbol, which available() reads and use() draws down.
 */
#include "sim/dxtrade/short_locate.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace tallyvox::sim {

using nlohmann::json;

namespace {

const char* kProvider = "SIMLOC";

// from_chars stops at the first character it cannot use, so the end check is what rejects "100x"
// and "1.5". A minus sign is accepted, leaving range checks to the caller; a leading "+", empty
// text and values beyond 64 bits give nullopt.
std::optional<int64_t> whole_number(std::string_view text) {
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Rounded down, without the overflow of multiplying first.
int64_t eight_tenths(int64_t shares) { return shares / 10 * 8 + shares % 10 * 8 / 10; }

// A business refusal is still HTTP 200, with FAILED in the body. Status 400 and 404 are kept for
// requests that are malformed or name something unknown.
DeskAnswer refused(const std::string& message) {
    return {200, json{{"status", "FAILED"}, {"message", message}}.dump()};
}

DeskAnswer ok() { return {200, json{{"status", "OK"}}.dump()}; }

}  // namespace

// Builds the message from the locate's present state, so callers must change the state first.
// Filled quantity and fill price stay zero until LOCATE_FILLED. The total is rounded to cents:
// 1500 shares at 0.001 give 1.50. The body is an array holding this one order.
StreamMessage SimLocates::order_message(const Locate& l) const {
    json wire = {{"orderId", l.id},
                 {"createdTime", l.created_ms},
                 {"requestedQuantity", l.requested},
                 {"offerQuantity", l.offered},
                 {"filledQuantity", l.state == "LOCATE_FILLED" ? l.offered : 0},
                 {"expiresIn", l.expires_ms},
                 {"offerPrice", l.price},
                 {"fillPrice", l.state == "LOCATE_FILLED" ? l.price : 0.0},
                 {"totalPrice", std::round(l.price * static_cast<double>(l.offered) * 100) / 100},
                 {"accountId", l.account},
                 {"accountCode", l.account},
                 {"state", l.state},
                 {"symbol", l.symbol},
                 {"provider", kProvider}};
    if (!l.reject_reason.empty()) wire["rejectReason"] = l.reject_reason;
    return {"SHORT_LOCATE_ORDER", l.account, json::array({wire})};
}

DeskAnswer SimLocates::issue(const std::string& account, std::string_view symbol, std::string_view quantity,
                             const SimMarket& market, int64_t now_ms, StreamMessages& out) {
    auto shares = whole_number(quantity);
    if (!shares) return {400, json{{"message", "quantity must be a whole number"}}.dump()};
    const SimSymbol* s = market.find(symbol);
    if (s == nullptr) return {400, json{{"message", "Unknown symbol " + std::string(symbol)}}.dump()};
    // Zero and negative numbers parse well, so they are refused here and no locate is created.
    if (*shares <= 0) return refused("Quantity must be positive");
    Locate l;
    l.id = next_id_++;
    l.account = account;
    l.symbol = s->symbol;
    l.requested = *shares;
    l.state = "PRICE_INQUIRED";
    l.created_ms = now_ms;
    locates_[l.id] = l;
    out.push_back(order_message(l));
    return ok();
}

SimLocates::Locate* SimLocates::find(const std::string& account, std::string_view locate_id, DeskAnswer& missing) {
    auto id = whole_number(locate_id);
    auto it = id ? locates_.find(*id) : locates_.end();
    // A locate of another account gets the same 404 as one that does not exist. `missing` is
    // filled only when the result is null.
    if (it == locates_.end() || it->second.account != account) {
        missing = {404, json{{"message", "No locate " + std::string(locate_id) + " for this account"}}.dump()};
        return nullptr;
    }
    return &it->second;
}

DeskAnswer SimLocates::accept(const std::string& account, std::string_view locate_id, int64_t now_ms,
                              StreamMessages& out) {
    DeskAnswer missing;
    Locate* l = find(account, locate_id, missing);
    if (l == nullptr) return missing;
    // The expiry is checked here as well as in tick(), since the offer may have run out after the
    // last tick. The change is stored and announced, so a second try reports the state EXPIRED.
    if (l->state == "LOCATE_OFFER_RECEIVED" && now_ms >= l->expires_ms) {
        l->state = "EXPIRED";
        out.push_back(order_message(*l));
        return refused("Offer expired");
    }
    if (l->state != "LOCATE_OFFER_RECEIVED") return refused("No open offer (state " + l->state + ")");
    l->state = "LOCATE_FILLED";
    int64_t& located = available_[{l->account, l->symbol}];
    // The comparison subtracts from the maximum because adding first could overflow. Repeated
    // fills add up, 100 and then 300 giving 400, and the sum stops at the largest int64_t.
    located = l->offered > std::numeric_limits<int64_t>::max() - located ? std::numeric_limits<int64_t>::max()
                                                                         : located + l->offered;
    out.push_back(order_message(*l));
    return ok();
}

DeskAnswer SimLocates::decline(const std::string& account, std::string_view locate_id, int64_t now_ms,
                               StreamMessages& out) {
    DeskAnswer missing;
    Locate* l = find(account, locate_id, missing);
    if (l == nullptr) return missing;
    // An inquiry can be declined before its offer arrives; tick() then passes over it because its
    // state has changed.
    if (l->state != "LOCATE_OFFER_RECEIVED" && l->state != "PRICE_INQUIRED") {
        return refused("Nothing to decline (state " + l->state + ")");
    }
    l->state = "DECLINED";
    // The order states have no word for a declined offer; the update family has one.
    json update = {{"id", std::to_string(l->id)},
                   {"symbol", l->symbol},
                   {"destination", kProvider},
                   {"status", "DECLINED"},
                   {"requestedQuantity", l->requested},
                   {"createdTime", l->created_ms}};
    (void)now_ms;
    out.push_back({"SHORT_LOCATE_UPDATE", l->account, update});
    return ok();
}

void SimLocates::tick(const SimMarket& market, int64_t now_ms, StreamMessages& out) {
    for (auto& [id, l] : locates_) {
        // Each locate makes at most one transition per call, so a new offer is never expired by
        // the tick that made it.
        if (l.state == "PRICE_INQUIRED") {
            const SimSymbol* s = market.find(l.symbol);
            // Hard-to-borrow names cost more and may be offered only in part.
            double rate = s->easy_to_borrow ? 0.001 : std::max(0.01, s->mark() * 0.01);
            // The price is per share, to four decimals. A hard-to-borrow name marked at 50 costs
            // 0.50 a share, and one marked below 1 pays the floor of 0.01.
            l.price = std::round(rate * 10000) / 10000;
            // A hard-to-borrow request for 125 is offered 100. A request for 1 would round down to
            // 0, so the offer is raised to one share.
            l.offered = s->easy_to_borrow ? l.requested : std::max<int64_t>(1, eight_tenths(l.requested));
            l.expires_ms = now_ms + offer_ttl_ms_;
            l.state = "LOCATE_OFFER_RECEIVED";
            out.push_back(order_message(l));
        } else if (l.state == "LOCATE_OFFER_RECEIVED" && now_ms >= l.expires_ms) {
            l.state = "EXPIRED";
            out.push_back(order_message(l));
        }
    }
}

int64_t SimLocates::available(const std::string& account, const std::string& symbol) const {
    auto it = available_.find({account, symbol});
    return it == available_.end() ? 0 : it->second;
}

void SimLocates::use(const std::string& account, const std::string& symbol, int64_t shares) {
    auto& left = available_[{account, symbol}];
    // Using more than is left ends at zero, never below: 150 taken from 100 leaves 0. accept()
    // relies on this, as a negative balance could overflow its subtraction.
    left = std::max<int64_t>(0, left - shares);
}

}  // namespace tallyvox::sim
