// Splitting Atmosphere frames into messages, and folding recorded frames into a session state.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/dxtrade/protocol/atmosphere.hpp"

using namespace tallyvox;
using namespace tallyvox::dxtrade;
using namespace tallyvox::dxtrade::ws;

namespace {

// Binary mode keeps the recorded bytes unchanged. A file that can't be opened is reported as a
// failure, but the function still returns, with an empty string.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(TALLYVOX_FIXTURES) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Reduces each message to a short label so a whole frame can be compared in one step: a known
// message becomes its variant index as text, an unknown one becomes "?" and its type, such as
// "?NEWS".
std::vector<std::string> kinds(const AtmosphereFrame& f) {
    std::vector<std::string> out;
    for (const auto& m : f.messages) {
        out.push_back(m.is_unknown() ? "?" + std::get<message::Unknown>(m.value).type : std::to_string(m.value.index()));
    }
    return out;
}

const std::string kId = "3f6a1c2e-9b7d-4e21-a0c4-5d8e7f901b2c";
const std::string kId2 = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";
// This text is 48 ASCII characters, so it is also 48 UTF-16 units. The length prefixes written by
// hand as 48 depend on that and must change with it.
const std::string kQuote = R"({"type":"QUOTE","body":[{"symbol":"A","bid":1}]})";
const std::string kNews = R"({"type":"NEWS","body":{}})";

}  // namespace

// Bad parts cost only themselves: after broken JSON, invalid UTF-8 or 100 nested arrays, the quote
// that follows is still returned. The first id in a frame becomes the tracking id, and a later one
// is dropped like any other part that is no envelope. In the unsized frame with "A|B", the cut
// leaves two broken fragments, so just the second quote remains.
TEST(ParseAtmosphereFrame, SplitsPartsAndDropsWhatIsNotAnEnvelope) {
    // Taking the index from a real Quotes message keeps the expectations right if the variant's
    // alternatives are reordered.
    const std::string quote_index = std::to_string(DxTradeMessage{message::Quotes{}}.value.index());
    struct Case {
        const char* name;
        std::string frame;
        std::optional<std::string> tracking_id;
        std::vector<std::string> messages;
    } cases[] = {
        {"length and envelope", "48|" + kQuote, std::nullopt, {quote_index}},
        {"tracking id only", "36|" + kId + "|", kId, {}},
        {"second id is an ordinary part", kId + "|" + kId2 + "|" + kQuote, kId, {quote_index}},
        {"upper-case id", kId2 + "|", kId2, {}},
        {"35 characters is not an id", kId.substr(1) + "|" + kQuote, std::nullopt, {quote_index}},
        {"unknown types are kept as Unknown", kQuote + "|" + kNews, std::nullopt, {quote_index, "?NEWS"}},
        {"empty frame", "", std::nullopt, {}},
        {"only bars and digits", "||12|0|", std::nullopt, {}},
        {"without a length, a bar inside a string cuts the message",
         R"({"type":"QUOTE","body":[{"symbol":"A|B"}]}|)" + kQuote, std::nullopt, {quote_index}},
        {"prefix glued to the message", "48" + kQuote, std::nullopt, {}},
        {"broken JSON, then a good part", R"({"type":"QUOTE",|)" + kQuote, std::nullopt, {quote_index}},
        {"not an envelope", R"([1,2]|"x"|{"body":1}|{"type":1})", std::nullopt, {}},
        {"too deeply nested", R"({"type":"X","body":)" + std::string(100, '[') + std::string(100, ']') + "}|" + kQuote,
         std::nullopt, {quote_index}},
        {"brackets inside strings do not count",
         R"({"type":"NEWS","body":")" + std::string(100, '[') + R"("})", std::nullopt, {"?NEWS"}},
        {"invalid UTF-8 is dropped", "{\"type\":\"Q\xff\"}|" + kQuote, std::nullopt, {quote_index}},
    };
    for (const auto& c : cases) {
        auto f = parse_atmosphere_frame(c.frame);
        EXPECT_EQ(f.tracking_id, c.tracking_id) << c.name;
        EXPECT_EQ(kinds(f), c.messages) << c.name;
    }
}

// With message-size tracking the length prefix delimits each message, so a "|" inside a JSON
// string (a reject reason, a description) no longer loses the message. The length counts UTF-16
// code units, as the server and its browser client do.
TEST(ParseAtmosphereFrame, LengthPrefixDelimitsMessages) {
    // The length is passed separately from the message so that cases can announce one that is too
    // long or too short.
    auto sized = [](const std::string& message, size_t units) { return std::to_string(units) + "|" + message; };
    const std::string rejection =
        R"({"type":"MESSAGE","body":[{"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED",)"
        R"("symbol":"AAPL","orderKey":"K1","rejectReason":"Route closed | try later"}}]})";
    const std::string quote_with_bar = R"({"type":"QUOTE","body":[{"symbol":"A|B","bid":1}]})";
    // "é" and "€" are one unit each, "😀" two; their UTF-8 bytes are 2, 3 and 4.
    const std::string accented = "{\"type\":\"INSTRUMENTS\",\"body\":[{\"symbol\":\"X\",\"description\":\"é|€|😀\"}]}";
    // Converts bytes to UTF-16 units: "é" has 2 bytes for 1 unit, "€" 3 for 1 and "😀" 4 for 2, so
    // the differences to subtract are 1, 2 and 2.
    const size_t accented_units = accented.size() - 1 - 2 - 2;

    // The opening message is 53 units long: 36 for the id, 13 for the digits, 1 for the X and 3
    // bars. A wrong length falls back to splitting at the bars, which still finds a quote without
    // bars inside (48 announced as 53 or 45), but breaks the accented message into pieces that are
    // not valid JSON.
    struct Case {
        const char* name;
        std::string frame;
        std::optional<std::string> tracking_id;
        std::vector<std::string> symbols;  // symbol of each message's first record, in order
    } cases[] = {
        {"bar inside a string", sized(quote_with_bar, quote_with_bar.size()), std::nullopt, {"A|B"}},
        {"two messages back to back", sized(quote_with_bar, quote_with_bar.size()) + sized(kQuote, kQuote.size()),
         std::nullopt, {"A|B", "A"}},
        {"bar between messages", sized(quote_with_bar, quote_with_bar.size()) + "|" + sized(kQuote, kQuote.size()),
         std::nullopt, {"A|B", "A"}},
        {"rejection reason with a bar", sized(rejection, rejection.size()), std::nullopt, {"AAPL"}},
        {"length in UTF-16 units", sized(accented, accented_units) + sized(kQuote, kQuote.size()), std::nullopt,
         {"X", "A"}},
        {"opening message: id, interval, padding", sized(kId + "|1700000000000|X|", 53), kId, {}},
        {"length too long: split at the bars", sized(kQuote, kQuote.size() + 5), std::nullopt, {"A"}},
        {"length too short: split at the bars", sized(kQuote, kQuote.size() - 3), std::nullopt, {"A"}},
        {"length one short of a message with bars: its pieces are dropped", sized(accented, accented_units - 1),
         std::nullopt, {}},
    };
    for (const auto& c : cases) {
        auto f = parse_atmosphere_frame(c.frame);
        EXPECT_EQ(f.tracking_id, c.tracking_id) << c.name;
        std::vector<std::string> symbols;
        for (auto& m : f.messages) {
            // Unknown messages are labelled before the conversion below, which consumes the
            // message; the "?" makes an unexpected one show up in the comparison.
            if (m.is_unknown()) {
                symbols.push_back("?" + std::get<message::Unknown>(m.value).type);
                continue;
            }
            auto events = std::move(m).into_broker_events();
            // A message that yields no events adds no symbol, so it would show as a missing entry
            // in the final comparison.
            if (events.empty()) continue;
            // The first event holds one alternative of its variant, so at most one of these three
            // branches adds a symbol. The rejection and instrument branches also compare the full
            // text, to prove that the bars and the wider characters came through intact.
            if (auto* q = std::get_if<events::PriceUpdate>(&events[0])) symbols.push_back(q->quote.symbol);
            if (auto* r = std::get_if<events::OrderRejection>(&events[0])) {
                symbols.push_back(r->symbol);
                EXPECT_EQ(r->reason, "Route closed | try later") << c.name;
            }
            if (auto* i = std::get_if<events::Instruments>(&events[0])) {
                symbols.push_back(i->instruments.at(0).symbol.value_or(""));
                EXPECT_EQ(i->instruments.at(0).description, "é|€|😀") << c.name;
            }
        }
        EXPECT_EQ(symbols, c.symbols) << c.name;
    }
}

// Runs of ASCII are counted in blocks: a character of two, three or four bytes at every place in
// a block, and a count ending inside a block, still delimit the message exactly.
TEST(ParseAtmosphereFrame, LengthCountsUnitsWhereverTheCharactersFall) {
    // Each further "a" moves the three wider characters one byte on, so they meet ten successive
    // offsets.
    for (size_t pad = 0; pad < 10; ++pad) {
        const std::string accented = "{\"type\":\"INSTRUMENTS\",\"body\":[{\"symbol\":\"X\",\"description\":\"" +
                                     std::string(pad, 'a') + "\xc3\xa9|\xe2\x82\xac|\xf0\x9f\x98\x80\"}]}";
        // The padding adds as many bytes as units, so the correction of 5 is the same for every
        // pad.
        const size_t units = accented.size() - 1 - 2 - 2;
        struct Case {
            size_t units;
            std::vector<std::string> messages;
        } cases[] = {
            {units, {"INSTRUMENTS", "QUOTE"}},
            {units - 1, {"QUOTE"}},  // ends inside the four-byte character: split at the bars, pieces dropped
            {units + 1, {"QUOTE"}},
        };
        // The accented message is followed directly by "48|" and the quote. A count one too high
        // therefore takes in the 4 of that prefix, and the text it delimits is no longer one JSON
        // value. The bar before the quote still separates it, so the quote survives the fallback.
        for (const auto& c : cases) {
            auto f = parse_atmosphere_frame(std::to_string(c.units) + "|" + accented + std::to_string(kQuote.size()) +
                                            "|" + kQuote);
            std::vector<std::string> types;
            for (const auto& m : f.messages) {
                types.push_back(std::holds_alternative<message::Instruments>(m.value) ? "INSTRUMENTS" : "QUOTE");
            }
            EXPECT_EQ(types, c.messages) << "pad " << pad << ", units " << c.units;
        }
    }
}

// All frames are applied to one state, so the checks at the end also show that a later frame
// leaves the results of earlier ones in place.
TEST(ParseAtmosphereFrame, RecordedFramesFoldIntoTheState) {
    AppState state;
    for (const char* name : {"tracking_id.frame", "accounts.frame", "orders.frame", "quote.frame",
                             "short_locate.frame", "order_rejection.frame"}) {
        auto f = parse_atmosphere_frame(fixture(name));
        // A frame must give at least a message or a tracking id; the id frame may have no
        // messages. An empty fixture fails here.
        EXPECT_FALSE(f.messages.empty() && !f.tracking_id) << name;
        for (auto& m : f.messages) {
            EXPECT_FALSE(m.is_unknown()) << name;
            apply_message(state, std::move(m));
        }
    }
    ASSERT_TRUE(state.current_account);
    EXPECT_EQ(state.current_account->id, "DX1001");
    EXPECT_EQ(state.accounts.size(), 2u);
    EXPECT_EQ(state.accounts[1].id, "20077");
    ASSERT_TRUE(state.metrics);
    // Exact comparison of doubles works here because the literal and the recorded number are the
    // same decimal, which gives the same nearest double.
    EXPECT_EQ(state.metrics->equity, 100250.75);
    // This has to stop the test on a mismatch, since the lines below index both orders.
    ASSERT_EQ(state.orders.size(), 2u);
    EXPECT_EQ(state.orders[0].orderId, "4711001");
    EXPECT_EQ(state.orders[0].instrument, "AAPL");
    EXPECT_EQ(state.orders[0].side, Side::Buy);
    // The first order has no average price, which must stay absent and not turn into 0.
    EXPECT_FALSE(state.orders[0].averagePrice);
    EXPECT_EQ(state.orders[1].transactionTime, "2023-11-14T22:15:00Z");
    EXPECT_EQ(state.prices.at("AAPL").bid, 187.49);
    EXPECT_EQ(state.short_locate_destinations, (std::vector<std::string>{"VELOCITY", "VISION"}));
    ASSERT_EQ(state.short_locate_requests.size(), 1u);
    EXPECT_EQ(state.short_locate_requests[0].status, ShortLocateStatus::Quoted);
}
