/*
 * Turns a message into text by recursion: `message_text` visits the alternative held by the
 * message, and the overloads of `write` go down through records and containers to single values.
 * All of them append to the same string, and each kind of value brings its own marks, so different
 * structures do not run together. The text is meant for comparing and for reading in a failed
 * test, and nothing here parses it back.
 */
#pragma once
// A decoded DXtrade message written out whole, every member and its kind, so that two messages
// compare equal only when they are the same to the last bit: -0.0 is not 0.0, an unsigned JSON
// number is not a signed one, an absent member is not an empty one.
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/dxtrade/protocol/messages.hpp"
#include "core/record_fields.hpp"

namespace tallyvox::dxtrade::exact {

// Declared first: the templates below find these only by ordinary lookup.
void write(std::string& out, const DxTradeAccount& a);
void write(std::string& out, const LadderExchangeWire& e);
void write(std::string& out, const LadderLevelWire& l);
void write(std::string& out, const LadderBookWire& b);
void write(std::string& out, const TimeAndSaleEntryWire& e);
void write(std::string& out, const TimeAndSaleSymbolWire& g);
void write(std::string& out, const events::OrderRejection& r);

// The length in front keeps quotes and separators inside a string from passing for structure:
// "abc" becomes 3'abc'.
inline void write(std::string& out, const std::string& s) {
    out += std::to_string(s.size()) + "'" + s + "'";
}
// Hexadecimal notation gives the exact binary value without rounding, so 0.5 is 0x1p-1 and
// neighbouring doubles differ in the text.
inline void write(std::string& out, double d) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%a", d);
    out += buf;
}
// A plain character pointer would convert to bool sooner than to std::string, so text has to be
// passed as std::string.
inline void write(std::string& out, bool b) { out += b ? "true" : "false"; }
// The two integer widths print alike, since the type of a member is fixed at compile time.
inline void write(std::string& out, int64_t i) { out += std::to_string(i); }
inline void write(std::string& out, int32_t i) { out += std::to_string(i); }
inline void write(std::string& out, ShortLocateStatus s) { out += std::to_string(static_cast<int>(s)); }

// Numbers get a letter for their stored kind. A parsed 1 is unsigned and gives "u1", while a Json
// made from the int 1 gives "i1".
inline void write(std::string& out, const Json& j) {
    switch (j.type()) {
        case Json::value_t::null: out += "null"; break;
        case Json::value_t::boolean: write(out, j.get<bool>()); break;
        case Json::value_t::number_integer: out += "i" + std::to_string(j.get<int64_t>()); break;
        case Json::value_t::number_unsigned: out += "u" + std::to_string(j.get<uint64_t>()); break;
        case Json::value_t::number_float: out += "f"; write(out, j.get<double>()); break;
        case Json::value_t::string: write(out, j.get_ref<const std::string&>()); break;
        case Json::value_t::array:
            out += "[";
            for (const auto& e : j) {
                write(out, e);
                out += ",";
            }
            out += "]";
            break;
        case Json::value_t::object:
            out += "{";
            for (const auto& [k, v] : j.items()) {
                write(out, k);
                out += ":";
                write(out, v);
                out += ",";
            }
            out += "}";
            break;
        // Binary and discarded values both end up here and look the same.
        default: out += "?"; break;
    }
}

// Writes the code and the word it came with, so two messages with equal codes but different words
// still differ.
template <class Code>
void write(std::string& out, const Coded<Code>& c) {
    out += "code" + std::to_string(static_cast<int>(c.code)) + ":";
    write(out, c.word);
}

// Declared ahead of their bodies so that record fields can be containers and containers can nest.
// Argument-dependent lookup searches the namespaces of the standard types, not this one.
template <class T>
void write(std::string& out, const std::optional<T>& v);
template <class T>
void write(std::string& out, const std::vector<T>& v);
template <class K, class V>
void write(std::string& out, const std::map<K, V>& m);

// Takes the types that have a field list in RecordFields. Each field is written as key=value; in
// the order of that list, so a member missing from the list does not appear in the text and a
// difference in it goes unseen.
template <class Record>
    requires requires { RecordFields<Record>::fields; }
void write(std::string& out, const Record& r) {
    out += "{";
    for_each_field<Record>([&](const auto& f) {
        out += f.key;
        out += "=";
        write(out, r.*(f.member));
        out += ";";
    });
    out += "}";
}

template <class T>
void write(std::string& out, const std::optional<T>& v) {
    // A present but empty string gives <0''>, which cannot be mistaken for "absent".
    if (!v) {
        out += "absent";
        return;
    }
    out += "<";
    write(out, *v);
    out += ">";
}
template <class T>
void write(std::string& out, const std::vector<T>& v) {
    // The comma after each element keeps an empty list, [], apart from a list holding one empty
    // string, [0'',].
    out += "[";
    for (const auto& e : v) {
        write(out, e);
        out += ",";
    }
    out += "]";
}
template <class K, class V>
void write(std::string& out, const std::map<K, V>& m) {
    out += "{";
    // A std::map iterates in key order, so the order of insertion does not affect the text.
    for (const auto& [k, v] : m) {
        write(out, k);
        out += ":";
        write(out, v);
        out += ",";
    }
    out += "}";
}

// Writes each argument, separated.
template <class... T>
void write_all(std::string& out, const T&... values) {
    ((write(out, values), out += "|"), ...);
}

// This type and the ones below list their members by hand. The values are told apart by position
// only, and a member added to one of these types must be added here too, or the comparison will
// not see it.
inline void write(std::string& out, const DxTradeAccount& a) {
    write_all(out, a.id, a.accountCode, a.paperMoney, a.cashType, a.tradeAssetTypes, a.currency);
}
inline void write(std::string& out, const LadderExchangeWire& e) { write_all(out, e.exchangeCode, e.size); }
inline void write(std::string& out, const LadderLevelWire& l) { write_all(out, l.price, l.size, l.marketMakerTOs); }
inline void write(std::string& out, const LadderBookWire& b) {
    write_all(out, b.orderBookSymbol.symbol, b.orderBookSymbol.modelFilter, b.bids, b.asks);
}
inline void write(std::string& out, const TimeAndSaleEntryWire& e) {
    write_all(out, e.time, e.price, e.size, e.exchangeCode);
}
inline void write(std::string& out, const TimeAndSaleSymbolWire& g) { write_all(out, g.symbol, g.list); }
inline void write(std::string& out, const events::OrderRejection& r) {
    write_all(out, r.order_code, r.symbol, r.reason);
}

// `std::visit` in `message_text` needs an overload for each alternative of the variant, so a new
// kind of message without one does not compile.
inline void write(std::string& out, const message::Accounts& m) { write_all(out, m.available, m.current); }
inline void write(std::string& out, const message::AccountSwitched& m) { write(out, m.account_id); }
inline void write(std::string& out, const message::AccountMetrics& m) { write_all(out, m.account, m.metrics); }
inline void write(std::string& out, const message::Orders& m) { write_all(out, m.account, m.orders); }
inline void write(std::string& out, const message::Positions& m) { write_all(out, m.account, m.positions); }
inline void write(std::string& out, const message::Instruments& m) { write(out, m.instruments); }
// Quotes, Trades and Summaries all write their `quotes` member, so their text can be the same; the
// kind number put in front by `message_text` separates them.
inline void write(std::string& out, const message::Quotes& m) { write(out, m.quotes); }
inline void write(std::string& out, const message::Trades& m) { write(out, m.quotes); }
inline void write(std::string& out, const message::Summaries& m) { write(out, m.quotes); }
inline void write(std::string& out, const message::ShortLocateDestinations& m) { write(out, m.destinations); }
inline void write(std::string& out, const message::ShortLocateUpdate& m) { write(out, m.request); }
inline void write(std::string& out, const message::ShortLocateOrders& m) { write(out, m.requests); }
inline void write(std::string& out, const message::DefaultRoutes& m) { write(out, m.routes); }
inline void write(std::string& out, const message::UserSettings& m) { write(out, m.settings); }
inline void write(std::string& out, const message::Ladder& m) { write(out, m.books); }
inline void write(std::string& out, const message::TimeAndSales& m) { write(out, m.groups); }
inline void write(std::string& out, const message::OrderRejections& m) { write(out, m.rejections); }
// Keeps the type name and the raw body, so unrecognised messages are compared in full as well.
inline void write(std::string& out, const message::Unknown& m) { write_all(out, m.type, m.body); }

// "none" for no message, else the message's kind and every member.
inline std::string message_text(const std::optional<DxTradeMessage>& m) {
    if (!m) return "none";
    // The number is the position of the alternative in the variant. Reordering the variant changes
    // it, so compare texts made by the same build rather than stored ones.
    std::string out = "kind" + std::to_string(m->value.index()) + ":";
    std::visit([&](const auto& alternative) { write(out, alternative); }, m->value);
    return out;
}

}  // namespace tallyvox::dxtrade::exact
