/*
 * Shortens overlong broker texts, and some overlong lists, inside an event, in place.
 * bound_broker_event visits the event and hands its fields to one Cuts, whose overloads work down
 * through records, lists and maps to bound_text. Cuts adds up what was shortened, and the total
 * goes into a single debug line at the end. An excess of orders is logged separately and is not
 * part of that total.
 */
#include "core/broker_text_bounds.hpp"

#include <cstdint>
#include <type_traits>
#include <variant>

#include "core/debug.hpp"

namespace tallyvox {
namespace {

// Counts what was cut, so that one event gives one line, not one per field.
struct Cuts {
    // Counts shortened lists and maps as well as texts: a list cut to its limit adds one, however
    // many entries it loses.
    size_t texts = 0;
    void text(std::string& t) {
        if (bound_text(t)) ++texts;
    }
    // Lets the record functions pass plain and optional fields alike; an absent text stays absent
    // and is not counted.
    void text(std::optional<std::string>& t) {
        if (t) text(*t);
    }
    void texts_of(std::optional<std::vector<std::string>>& list) {
        if (list)
            for (auto& t : *list) text(t);
    }
    void texts_of(std::vector<std::string>& list) {
        for (auto& t : list) text(t);
    }
    // A map's keys cannot be cut in place: a long key's entry is rebuilt.
    void texts_of(std::map<std::string, std::string>& map, size_t most = SIZE_MAX) {
        // Every entry is copied into a second map, which replaces the original only if something
        // was cut.
        std::map<std::string, std::string> bounded;
        bool changed = false;
        for (auto& [key, value] : map) {
            // Checked before an entry is added, so a map with exactly the permitted number is left
            // whole. With a limit of 2 and keys a, b and c, the first two are copied, and at c the
            // size is 2, so one cut is counted and the loop stops. The entries kept are the first
            // in key order.
            if (bounded.size() == most) {
                ++texts;
                changed = true;
                break;
            }
            std::string k = key;
            if (bound_text(k)) {
                ++texts;
                changed = true;
            }
            std::string v = value;
            if (bound_text(v)) {
                ++texts;
                changed = true;
            }
            // Two long keys can become equal once cut; emplace then keeps the entry that came
            // first and drops the later one.
            bounded.emplace(std::move(k), std::move(v));
        }
        if (changed) map = std::move(bounded);
    }

    // The record overloads name each text field by hand, so a text field added to one of these
    // types stays unbounded until it is listed here too.
    void record(Account& a) {
        text(a.id);
        text(a.accountCode);
        text(a.cashType);
        texts_of(a.tradeAssetTypes);
        text(a.currency);
    }
    void record(Order& o) {
        text(o.account);
        text(o.orderId);
        text(o.orderCode);
        text(o.clientOrderId);
        text(o.actionCode);
        text(o.instrument);
        text(o.issueTime);
        text(o.transactionTime);
        text(o.orderChainId);
        text(o.rejectReason);
        // The list is shortened before its texts are looked at, so no work goes into legs that are
        // dropped.
        if (o.legs && o.legs->size() > kMaxListedParts) {
            o.legs->resize(kMaxListedParts);
            ++texts;
        }
        if (o.legs) {
            for (auto& leg : *o.legs) {
                text(leg.instrument);
                text(leg.positionEffect);
            }
        }
    }
    void record(Position& p) {
        text(p.uid);
        text(p.accountId);
        text(p.userLogin);
        text(p.symbol);
        if (p.positionKey) {
            text(p.positionKey->instrumentId);
            text(p.positionKey->positionCode);
        }
    }
    void record(Instrument& i) {
        text(i.id);
        text(i.symbol);
        text(i.description);
        text(i.type);
        text(i.subtype);
        text(i.currency);
        text(i.tradingHours);
        // Unlike the user settings below, these fields are limited in number as well as in length.
        if (i.additionalFields) texts_of(*i.additionalFields, kMaxListedParts);
    }
    void record(ShortLocateRequest& r) {
        text(r.id);
        text(r.symbol);
        text(r.destination);
        text(r.createdAt);
    }
};

}  // namespace

// Returns whether the text was cut, which is what Cuts counts. The result can be a few bytes
// shorter than the limit, because a character that straddles it is dropped whole.
bool bound_text(std::string& text) {
    if (text.size() <= kMaxBrokerText) return false;
    // This is the first byte to be dropped, and the size check above guarantees that it exists. If
    // the limit were 4, "abc" followed by a two-byte character would have a continuation byte at
    // 4; end moves back to the lead byte at 3 and "abc" remains.
    size_t end = kMaxBrokerText;
    // Never inside a character: back up over continuation bytes to the lead byte.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return true;
}

void bound_broker_event(BrokerEvent& event) {
    Cuts cuts;
    // Stays empty for an event type without a branch below; nothing is counted for such an event,
    // so the empty name is not printed.
    const char* name = "";
    std::visit(
        [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            // The choice has to be made at compile time: the lambda is instantiated for every
            // event type, and a plain if would not compile where a type lacks the members used.
            if constexpr (std::is_same_v<E, events::Accounts>) {
                name = "ACCOUNTS";
                if (e.current_account) cuts.record(*e.current_account);
                for (auto& a : e.available_accounts) cuts.record(a);
            } else if constexpr (std::is_same_v<E, events::AccountSwitched>) {
                name = "ACCOUNT_SWITCHED";
                cuts.text(e.account_id);
            } else if constexpr (std::is_same_v<E, events::AccountMetrics>) {
                name = "ACCOUNT_METRICS";
                cuts.text(e.account_id);
            } else if constexpr (std::is_same_v<E, events::Orders>) {
                name = "ORDERS";
                cuts.text(e.account_id);
                // Excess orders are removed before the loop below, so only those kept are scanned.
                // The line is written without asking debug_enabled, since whole orders are lost
                // here and not just the ends of texts.
                if (e.orders.size() > kMaxOrders) {
                    log_line("[state] an ORDERS message carried " + std::to_string(e.orders.size()) +
                             " orders; only the first " + std::to_string(kMaxOrders) + " are kept");
                    e.orders.resize(kMaxOrders);
                }
                for (auto& o : e.orders) cuts.record(o);
            } else if constexpr (std::is_same_v<E, events::Positions>) {
                name = "POSITIONS";
                cuts.text(e.account_id);
                for (auto& p : e.positions) cuts.record(p);
            } else if constexpr (std::is_same_v<E, events::Instruments>) {
                name = "INSTRUMENTS";
                for (auto& i : e.instruments) cuts.record(i);
            } else if constexpr (std::is_same_v<E, events::PriceUpdate>) {
                name = "PRICE_UPDATE";
                cuts.text(e.quote.symbol);
            } else if constexpr (std::is_same_v<E, events::ShortLocateDestinations>) {
                name = "SHORT_LOCATE_DESTINATIONS";
                cuts.texts_of(e.destinations);
            } else if constexpr (std::is_same_v<E, events::ShortLocateUpdate>) {
                name = "SHORT_LOCATE_UPDATE";
                cuts.record(e.request);
            } else if constexpr (std::is_same_v<E, events::OrderRejection>) {
                name = "ORDER_REJECTION";
                cuts.text(e.order_code);
                cuts.text(e.symbol);
                cuts.text(e.reason);
            } else if constexpr (std::is_same_v<E, events::DepthUpdate>) {
                name = "DEPTH";
                cuts.text(e.symbol);
            } else if constexpr (std::is_same_v<E, events::Trade>) {
                name = "TRADE";
                cuts.text(e.symbol);
                cuts.text(e.exchange);
            } else if constexpr (std::is_same_v<E, events::UserSettings>) {
                name = "USER_SETTINGS";
                cuts.texts_of(e.settings);
            } else if constexpr (std::is_same_v<E, events::BrokerLink>) {
                name = "BROKER_LINK";
                cuts.text(e.reason);
            }
        },
        event);
    // debug_enabled is asked before the line is put together, so with debugging off no string is
    // built.
    if (cuts.texts > 0 && debug_enabled())
        debug_line(std::string("[state] ") + name + ": " + std::to_string(cuts.texts) + " broker text(s) or list(s) cut to " +
                   std::to_string(kMaxBrokerText) + " bytes or " + std::to_string(kMaxListedParts) + " entries");
}

}  // namespace tallyvox
