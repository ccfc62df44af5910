// Envelope texts where simdjson and nlohmann-json could read differently. Each case gives the
// message the stream has always made of the text; both readers must make it, member for member.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/dxtrade/protocol/envelope_text.hpp"
#include "tests/support/dxtrade_message_text.hpp"

using namespace tallyvox;
using namespace tallyvox::dxtrade;

namespace {

// Seventeen significant digits tell any two different doubles apart, so a rounding difference
// between the readers shows. The sign of zero survives too: -0.0 prints as "-0" and 0 as "0". An
// absent value prints as "-".
std::string number(const std::optional<double>& v) {
    if (!v) return "-";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", *v);
    return buf;
}
// An absent value is a bare "-", which cannot be mistaken for a negative number because that has
// digits after the sign.
std::string integer(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "-"; }

// What a case checks: the kind, and the members that matter for it.
std::string outline(const std::optional<DxTradeMessage>& m) {
    // "none" means no message came out at all, as for broken JSON or a missing type. "unknown"
    // with a type means the envelope was read but was not turned into one of the specific kinds,
    // as with NEWS or a QUOTE whose body does not fit.
    if (!m) return "none";
    if (const auto* u = std::get_if<message::Unknown>(&m->value)) return "unknown " + u->type;
    if (const auto* q = std::get_if<message::Quotes>(&m->value)) {
        std::string out = "quotes";
        for (const auto& quote : q->quotes) {
            // The order is symbol, bid, ask, last, timestamp. The plain quote in the table shows
            // where two of them come from: "markPrice":1.625 appears as last and "date":17 as the
            // timestamp.
            out += " " + quote.symbol + " " + number(quote.bid) + " " + number(quote.ask) + " " + number(quote.last) +
                   " " + integer(quote.timestamp);
        }
        return out;
    }
    if (const auto* o = std::get_if<message::Orders>(&m->value)) {
        // The account is added as it is, without a "-" for an empty one. An order message without
        // an account therefore gives two spaces after "orders", as several expected texts show.
        std::string out = "orders " + o->account;
        for (const auto& order : o->orders) {
            out += " " + order.orderId.value_or("-") + " " + order.instrument.value_or("-") + " " +
                   number(order.averagePrice) + " " + integer(order.version);
        }
        return out;
    }
    // The prices are left out here. Differences between the readers in a summary show in the
    // comparison of the exact message texts.
    if (std::holds_alternative<message::Summaries>(m->value)) return "summaries";
    if (const auto* t = std::get_if<message::Trades>(&m->value)) {
        std::string out = "trades";
        for (const auto& quote : t->quotes) out += " " + quote.symbol + " " + number(quote.last);
        return out;
    }
    // Other kinds appear as their position in the variant, which changes if the alternatives are
    // reordered. No expected text relies on it.
    return "kind " + std::to_string(m->value.index());
}

// Wraps the members in a QUOTE with one body entry. They are pasted in unchecked, so a case can
// pass repeated keys, bad numbers or a trailing comma. The wrapping takes three levels of nesting:
// object, array, object.
std::string quote(const std::string& members) { return R"({"type":"QUOTE","body":[{)" + members + "}]}"; }

// Gives balanced brackets, for example "[[]]" for 2. Inside quote(), 61 levels plus the three of
// the wrapping make 64, which is still read, and 62 make 65, which is dropped. The NEWS case has a
// single level around it, so 63 reaches the same limit.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

}  // namespace

// Each text goes through both readers. The outline of each is held against a written expectation,
// so the two cannot pass by being wrong in the same way. One member of the wrong kind turns the
// whole QUOTE into an unknown message, whereas an entry without a symbol is skipped and the
// message remains.
TEST(EnvelopeText, BothReadersGiveTodaysMessage) {
    struct Case {
        const char* name;
        // How a number is written decides its kind. A date of 1.0 is refused because it has a
        // fraction part, and 9223372036854775808 because it is one past the signed 64-bit range.
        // The same sizes are fine for a price, which becomes the nearest double. An integer -0
        // loses its sign, while -0.0 keeps it.
        std::string text;
        // A std::string can hold a NUL byte. The case with the NUL escape passes its length, 18,
        // because building the string from the literal alone would stop after "quotes A".
        std::string expected;
    } cases[] = {
        {"plain quote", quote(R"("symbol":"A","bid":1.5,"ask":1.75,"markPrice":1.625,"date":17)"),
         "quotes A 1.5 1.75 1.625 17"},
        // Repeated keys: nlohmann keeps the last.
        {"repeated member", quote(R"("symbol":"A","bid":1,"bid":2)"), "quotes A 2 - - -"},
        {"repeated member, first of the wrong kind", quote(R"("symbol":"A","bid":"x","bid":2)"), "quotes A 2 - - -"},
        {"repeated member, last of the wrong kind", quote(R"("symbol":"A","bid":2,"bid":"x")"), "unknown QUOTE"},
        {"repeated type", R"({"type":"NEWS","body":[{"symbol":"A"}],"type":"QUOTE"})", "quotes A - - - -"},
        {"repeated type, last not text", R"({"type":"QUOTE","body":[],"type":1})", "none"},
        {"repeated body", R"({"type":"QUOTE","body":7,"body":[{"symbol":"B"}]})", "quotes B - - - -"},
        {"repeated member, last null", quote(R"("symbol":"A","bid":1,"bid":null)"), "quotes A - - - -"},
        // Nesting: 64 levels are read, 65 are dropped.
        {"nested to the limit", quote(R"("symbol":"A","x":)" + nested(61)), "quotes A - - - -"},
        {"nested one past the limit", quote(R"("symbol":"A","x":)" + nested(62)), "none"},
        {"unknown type nested to the limit", R"({"type":"NEWS","body":)" + nested(63) + "}", "unknown NEWS"},
        // Numbers.
        {"largest signed 64-bit date", quote(R"("symbol":"A","date":9223372036854775807)"),
         "quotes A - - - 9223372036854775807"},
        {"date past signed 64 bits", quote(R"("symbol":"A","date":9223372036854775808)"), "unknown QUOTE"},
        {"date past unsigned 64 bits", quote(R"("symbol":"A","date":18446744073709551616)"), "unknown QUOTE"},
        {"price past unsigned 64 bits", quote(R"("symbol":"A","bid":123456789012345678901234567890)"),
         "quotes A 1.2345678901234568e+29 - - -"},
        {"negative price past signed 64 bits", quote(R"("symbol":"A","bid":-9223372036854775809)"),
         "quotes A -9.2233720368547758e+18 - - -"},
        {"minus zero integer", quote(R"("symbol":"A","bid":-0,"date":-0)"), "quotes A 0 - - 0"},
        {"minus zero", quote(R"("symbol":"A","bid":-0.0)"), "quotes A -0 - - -"},
        {"1e400", quote(R"("symbol":"A","bid":1e400)"), "none"},
        {"1e-400", quote(R"("symbol":"A","bid":1e-400)"), "quotes A 0 - - -"},
        {"exponent without fraction", quote(R"("symbol":"A","bid":1E2)"), "quotes A 100 - - -"},
        {"fractional date", quote(R"("symbol":"A","date":1.0)"), "unknown QUOTE"},
        {"leading zero", quote(R"("symbol":"A","bid":01)"), "none"},
        // Prices as text.
        {"NaN text as a quote price", quote(R"("symbol":"A","bid":"NaN")"), "unknown QUOTE"},
        {"NaN text as a summary price", R"({"type":"SUMMARY","body":[{"symbol":"A","dayHigh":"NaN","dayLow":"1.5"}]})",
         "summaries"},
        {"other text as a summary price", R"({"type":"SUMMARY","body":[{"symbol":"A","dayHigh":"high"}]})",
         "unknown SUMMARY"},
        {"NaN text as an order's average price",
         R"({"type":"ORDERS","accountId":"D1","body":[{"orderId":5,"averagePrice":"NaN","version":2}]})",
         "orders D1 5 - - 2"},
        // Text.
        {"invalid UTF-8 in a value", quote("\"symbol\":\"A\xff\""), "none"},
        {"invalid UTF-8 in a key", quote("\"sym\xc0\x80\":\"A\""), "none"},
        {"lone surrogate", quote(R"("symbol":"\udc00")"), "none"},
        {"escapes", quote(R"("symbol":"\u00e9\"\\\/\t")"), "quotes \xc3\xa9\"\\/\t - - - -"},
        {"escaped key", quote(R"("sym\u0062ol":"A")"), "quotes A - - - -"},
        {"NUL escape", quote(R"("symbol":"A\u0000B")"), std::string("quotes A\0B - - - -", 18)},
        // The text around the value.
        {"trailing garbage", quote(R"("symbol":"A")") + " x", "none"},
        {"two values", quote(R"("symbol":"A")") + quote(R"("symbol":"B")"), "none"},
        {"surrounding white space", " \n" + quote(R"("symbol":"A")") + "\t ", "quotes A - - - -"},
        {"byte-order mark", "\xef\xbb\xbf" + quote(R"("symbol":"A")"), "quotes A - - - -"},
        {"empty text", "", "none"},
        {"only white space", "  ", "none"},
        {"not an object", R"([{"type":"QUOTE"}])", "none"},
        {"type not text", R"({"type":5,"body":[]})", "none"},
        {"type null", R"({"type":null,"body":[]})", "none"},
        // Kinds that do not fit the body.
        {"body missing", R"({"type":"QUOTE"})", "unknown QUOTE"},
        {"body an object", R"({"type":"QUOTE","body":{"symbol":"A"}})", "unknown QUOTE"},
        {"quote a number", R"({"type":"QUOTE","body":[1]})", "unknown QUOTE"},
        {"symbol a number", quote(R"("symbol":1)"), "unknown QUOTE"},
        {"price as text", quote(R"("symbol":"A","bid":"1.5")"), "unknown QUOTE"},
        {"price a boolean", quote(R"("symbol":"A","bid":true)"), "unknown QUOTE"},
        {"quote without symbol", quote(R"("bid":1)"), "quotes"},
        {"trade", R"({"type":"TRADE","body":[{"symbol":"A","last":2.5,"quantity":3}]})", "trades A 2.5"},
        {"trade quantity fractional", R"({"type":"TRADE","body":[{"symbol":"A","quantity":3.5}]})", "unknown TRADE"},
        // Orders: identifiers of every kind, the first instrument key, an account that is not text.
        {"order identifiers",
         R"({"type":"ORDERS","accountId":7,"body":[{"orderId":"X1","instruments":{"B":1,"A":{"id":2}}},)"
         R"({"orderId":1.5},{"orderId":-3},{"orderId":18446744073709551615}]})",
         "orders 7 X1 A - - 1.5 - - - -3 - - - 18446744073709551615 - - -"},
        {"order instruments holding a zero", R"({"type":"ORDERS","body":[{"instruments":{"A":{"id":-0,"n":0}}}]})",
         "orders  - A - -"},
        {"order identifier a boolean", R"({"type":"ORDERS","body":[{"orderId":true}]})", "orders  true - - -"},
        {"account an object", R"({"type":"ORDERS","accountId":{"a":1},"body":[]})", R"(orders {"a":1})"},
        {"order version past 64 bits", R"({"type":"ORDERS","body":[{"version":9223372036854775808}]})",
         "unknown ORDERS"},
        {"order with repeated members",
         R"({"type":"ORDERS","body":[{"orderId":1,"version":1,"legs":[{"price":1}],"version":2,"orderId":2}]})",
         "orders  2 - - 2"},
        {"order status not text", R"({"type":"ORDERS","body":[{"status":1}]})", "unknown ORDERS"},
    };
    // The checks are EXPECT, so one failing case does not hide the ones after it, and each prints
    // the name of its case.
    for (const auto& c : cases) {
        auto fast = decode_envelope_text(c.text);
        auto reference = decode_envelope_text_with_nlohmann(c.text);
        EXPECT_EQ(outline(reference), c.expected) << c.name;
        EXPECT_EQ(outline(fast), c.expected) << c.name;
        // The outline leaves members out, such as the prices of a summary or the quantity of a
        // trade. This comparison of the fuller texts catches readers that differ in those.
        EXPECT_EQ(exact::message_text(fast), exact::message_text(reference)) << c.name;
    }
}

// A thread's parser is reused: a long text, then a short one, then a broken one, then a good one.
TEST(EnvelopeText, ReadsTextAfterTextOfAnyLength) {
    // The symbol is long enough to make a reused buffer grow well beyond what the following texts
    // need.
    std::string long_symbol(300000, 'S');
    // The third text ends its members with a comma, which JSON does not allow. The fourth is valid
    // again and shows that the failure leaves nothing behind in the parser.
    const std::string texts[] = {quote(R"("symbol":")" + long_symbol + R"(")"), quote(R"("symbol":"A","bid":1)"),
                                 quote(R"("symbol":"A",)"), quote(R"("symbol":"B","bid":2)")};
    const std::string expected[] = {"quotes " + long_symbol + " - - - -", "quotes A 1 - - -", "none",
                                    "quotes B 2 - - -"};
    // The order of the texts is the point of the test, so they run one after another on the same
    // thread. If bytes of the long text were still read after the short one, the second result
    // would differ.
    for (size_t i = 0; i < std::size(texts); ++i) EXPECT_EQ(outline(decode_envelope_text(texts[i])), expected[i]) << i;
}
