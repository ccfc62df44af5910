// The exact request bodies and texts of the DXtrade order, market-data and short-locate calls.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "core/utf8.hpp"
#include "core/dxtrade/mapping/market_body.hpp"
#include "core/dxtrade/mapping/order_body.hpp"
#include "core/dxtrade/short_locate_refusal.hpp"

namespace tallyvox::dxtrade {
namespace {

// Builds the smallest ticket the cases start from: a day order for AAPL with no prices, route or
// instrument id. Side and type pass through from_page_word, so a case can also use words that
// match no enum value.
OrderTicket ticket(std::string side, std::string type, double quantity) {
    OrderTicket t;
    t.symbol = "AAPL";
    t.side = from_page_word<Side>(side);
    t.order_type = from_page_word<OrderType>(type);
    t.quantity = quantity;
    t.tif = TimeInForce::Day;
    return t;
}

// One ticket and the complete JSON text it must produce. The comparison is by characters, so key
// order and number format count as much as the values.
struct BodyCase {
    const char* name;
    OrderTicket ticket;
    const char* expected;
};

// The keys come out in alphabetical order at each level, which makes an exact text comparison
// possible. A new field has to be placed accordingly in every expected string that carries it.
TEST(OrderBody, ExactText) {
    // Takes the ticket by value, changes that copy and returns it, so a row can set extra fields
    // in place. The change parameter is generic because every lambda has its own type.
    auto with = [](OrderTicket t, auto change) {
        change(t);
        return t;
    };
    // The side decides the sign of the quantity: SELL 100 gives -100 and BUY -20 gives 20.
    // Lower-case "sell" matches no side, so its 10 stays positive. Whole quantities are written as
    // integers, except that zero becomes 0.0, while prices keep a decimal point, as in 10.0. The
    // order type decides which prices go out: LIMIT sends the limit, STOP_MARKET the stop,
    // STOP_LIMIT both, and MARKET neither, even if the ticket holds them.
    const BodyCase cases[] = {
        {"sell 100 is a negative integer", ticket("SELL", "MARKET", 100),
         R"({"accountId":"A1","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],)"
         R"("orderSide":"SELL","orderType":"MARKET","quantity":-100,"requestId":"R","timeInForce":"DAY"})"},
        {"buy 100 is a positive integer", ticket("BUY", "MARKET", 100),
         R"({"accountId":"A1","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],)"
         R"("orderSide":"BUY","orderType":"MARKET","quantity":100,"requestId":"R","timeInForce":"DAY"})"},
        {"sell 0.5 is a negative float", ticket("SELL", "MARKET", 0.5),
         R"({"accountId":"A1","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],)"
         R"("orderSide":"SELL","orderType":"MARKET","quantity":-0.5,"requestId":"R","timeInForce":"DAY"})"},
        {"a negative buy quantity is made positive", ticket("BUY", "MARKET", -20),
         R"({"accountId":"A1","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],)"
         R"("orderSide":"BUY","orderType":"MARKET","quantity":20,"requestId":"R","timeInForce":"DAY"})"},
        {"zero is a float", ticket("BUY", "MARKET", 0),
         R"({"accountId":"A1","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],)"
         R"("orderSide":"BUY","orderType":"MARKET","quantity":0.0,"requestId":"R","timeInForce":"DAY"})"},
        {"limit carries its price", with(ticket("BUY", "LIMIT", 10), [](auto& t) { t.limit_price = 10.25; }),
         R"({"accountId":"A1","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],)"
         R"("limitPrice":10.25,"orderSide":"BUY","orderType":"LIMIT","quantity":10,"requestId":"R","timeInForce":"DAY"})"},
        {"limit without a price has no limitPrice", ticket("BUY", "LIMIT", 10),
         R"({"accountId":"A1","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],)"
         R"("orderSide":"BUY","orderType":"LIMIT","quantity":10,"requestId":"R","timeInForce":"DAY"})"},
        {"market drops a given price and stop",
         with(ticket("BUY", "MARKET", 10), [](auto& t) { t.limit_price = 10; t.stop_price = 9; }),
         R"({"accountId":"A1","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],)"
         R"("orderSide":"BUY","orderType":"MARKET","quantity":10,"requestId":"R","timeInForce":"DAY"})"},
        {"stop limit carries both prices",
         with(ticket("SELL", "STOP_LIMIT", 10), [](auto& t) { t.limit_price = 10; t.stop_price = 9.5; }),
         R"({"accountId":"A1","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],)"
         R"("limitPrice":10.0,"orderSide":"SELL","orderType":"STOP_LIMIT","quantity":-10,"requestId":"R",)"
         R"("stopPrice":9.5,"timeInForce":"DAY"})"},
        {"stop market carries only the stop",
         with(ticket("SELL", "STOP_MARKET", 10), [](auto& t) { t.limit_price = 10; t.stop_price = 9.5; }),
         R"({"accountId":"A1","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],)"
         R"("orderSide":"SELL","orderType":"STOP_MARKET","quantity":-10,"requestId":"R","stopPrice":9.5,"timeInForce":"DAY"})"},
        {"words no code stands for go out as given",
         with(ticket("sell", "TRAILING_STOP", 10), [](auto& t) { t.tif = from_page_word<TimeInForce>("FOK"); }),
         R"({"accountId":"A1","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],)"
         R"("orderSide":"sell","orderType":"TRAILING_STOP","quantity":10,"requestId":"R","timeInForce":"FOK"})"},
        {"numeric instrument id and closing effect",
         with(ticket("BUY", "MARKET", 1), [](auto& t) { t.instrument_id = "12345"; t.position_effect = "CLOSING"; }),
         R"({"accountId":"A1","legs":[{"instrumentId":12345,"positionEffect":"CLOSING","ratioQuantity":1,"symbol":"AAPL"}],)"
         R"("orderSide":"BUY","orderType":"MARKET","quantity":1,"requestId":"R","timeInForce":"DAY"})"},
        {"instrument id with letters is left out",
         with(ticket("BUY", "MARKET", 1), [](auto& t) { t.instrument_id = "12a45"; }),
         R"({"accountId":"A1","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],)"
         R"("orderSide":"BUY","orderType":"MARKET","quantity":1,"requestId":"R","timeInForce":"DAY"})"},
        {"user text is escaped, never pasted",
         with(ticket("BUY\"", "MARKET", 1), [](auto& t) { t.symbol = "A\",\"x\":\"1"; }),
         R"({"accountId":"A1","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"A\",\"x\":\"1"}],)"
         R"("orderSide":"BUY\"","orderType":"MARKET","quantity":1,"requestId":"R","timeInForce":"DAY"})"},
    };
    // No route is given here, so none of the expected bodies has additionalParameters.
    for (const auto& c : cases) {
        EXPECT_EQ(order_body(c.ticket, "A1", std::nullopt, "R"), c.expected) << c.name;
    }
}

TEST(OrderBody, RouteAndMissingAccount) {
    // An empty account is sent as an empty string and its key stays. A route adds a nested object
    // under additionalParameters, which sorts between accountId and legs.
    EXPECT_EQ(order_body(ticket("BUY", "MARKET", 5), "", std::string("SMART"), "R"),
              R"({"accountId":"","additionalParameters":{"DXBRO_ROUTING":"SMART"},)"
              R"("legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],)"
              R"("orderSide":"BUY","orderType":"MARKET","quantity":5,"requestId":"R","timeInForce":"DAY"})");
}

// The whole text must be one signed 64-bit decimal, with a single optional sign and no spaces or
// fraction. The range is not symmetric: 9223372036854775808 is one too large, yet the same digits
// with a minus sign are the lowest valid value. Reading the digits as a positive number first and
// negating afterwards would lose that case.
TEST(OrderBody, InstrumentIdForms) {
    struct Case {
        const char* text;
        std::optional<int64_t> id;
    } cases[] = {
        {"12345", 12345},
        {"+7", 7},
        {"-7", -7},
        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"+-1", std::nullopt},
        {" 1", std::nullopt},
        {"1.0", std::nullopt},
        {"AAPL", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_instrument_id(c.text), c.id) << c.text;
}

TEST(OrderBody, CloseBody) {
    EXPECT_EQ(close_position_body(std::string("A1"), "P-7", "AAPL", "gwt-uid-1234-x"),
              R"({"positionKey":{"accountId":"A1","positionCode":"P-7","symbol":"AAPL"},"requestId":"gwt-uid-1234-x"})");
    // Without an account the accountId key is left out altogether, unlike in the order body, where
    // an empty account still appears.
    EXPECT_EQ(close_position_body(std::nullopt, "P-7", "AAPL", "R"),
              R"({"positionKey":{"positionCode":"P-7","symbol":"AAPL"},"requestId":"R"})");
}

// The sixteen bytes are read as one big-endian number, and the result is 1000 plus its remainder
// modulo 9000, so it has four digits for any input. Fixed bytes make both helpers predictable; the
// loop further down uses real random ones.
TEST(RequestId, NumberAndUuid) {
    Random128 zeros{};
    Random128 ones;
    ones.fill(0xFF);
    Random128 small{};
    small[15] = 9;  // big-endian: the last byte is the lowest
    Random128 wraps{};
    // 0x23 * 256 + 0x28 is 35 * 256 + 40 = 9000, the first value whose remainder returns to 0, so
    // the result is 1000 again.
    wraps[14] = 0x23;
    wraps[15] = 0x28;  // 9000
    EXPECT_EQ(gwt_number(zeros), 1000);
    EXPECT_EQ(gwt_number(small), 1009);
    EXPECT_EQ(gwt_number(wraps), 1000);
    // 2^128 - 1 = 340282366920938463463374607431768211455; modulo 9000 that is 7455.
    EXPECT_EQ(gwt_number(ones), 1000 + 7455);
    EXPECT_EQ(gwt_request_id(4321, "abc"), "gwt-uid-4321-abc");

    // Two places are fixed whatever the input: the third group starts with 4 for the version, and
    // the top two bits of the fourth group are 10. That turns a 00 byte into 80 and an ff byte
    // into bf, while the other bits pass through.
    EXPECT_EQ(uuid_v4(zeros), "00000000-0000-4000-8000-000000000000");
    EXPECT_EQ(uuid_v4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    // A set drops duplicates, so a size of 100 after 100 insertions shows that no id was repeated.
    // With 122 random bits left in each id, a chance repeat is not a practical concern.
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        int n = gwt_number(random_128());
        EXPECT_GE(n, 1000);
        EXPECT_LE(n, 9999);
        seen.insert(uuid_v4(random_128()));
    }
    EXPECT_EQ(seen.size(), 100u);
}

// The summary line needs a numeric resultingBP in a JSON object; otherwise the raw body is logged.
// Within the summary, an effect that is missing or not a number prints as 0.0000, and PDT is true
// only for the JSON boolean, not for the string "true". The first amount is rounded to two
// decimals and the second to four, so 12345.678 becomes 12345.68.
TEST(PreCheck, AnswerLines) {
    // With 600 characters this is longer than the 500 that the raw form keeps, so the last 100
    // must be missing from the line.
    std::string long_body(600, 'x');
    struct Case {
        std::string body;
        std::string line;
    } cases[] = {
        {R"({"resultingBP":12345.678,"estimatedBPEffect":-1500.12345,"metrics":{"potentialDayTrader":true}})",
         "[order] pre-check: resultingBP=12345.68, estimatedBPEffect=-1500.1235, PDT=true"},
        {R"({"resultingBP":100,"metrics":{"potentialDayTrader":"true"}})",
         "[order] pre-check: resultingBP=100.00, estimatedBPEffect=0.0000, PDT=false"},
        {R"({"resultingBP":1,"estimatedBPEffect":"x"})",
         "[order] pre-check: resultingBP=1.00, estimatedBPEffect=0.0000, PDT=false"},
        {R"({"estimatedBPEffect":1})", R"([order] pre-check response: {"estimatedBPEffect":1})"},
        {"<html>", "[order] pre-check response: <html>"},
        {R"([{"resultingBP":1}])", R"([order] pre-check response: [{"resultingBP":1}])"},
        {long_body, "[order] pre-check response: " + std::string(500, 'x')},
    };
    for (const auto& c : cases) EXPECT_EQ(precheck_answer_line(c.body), c.line) << c.body;
}

// The limit counts characters, not bytes, so a cut never splits a valid multi-byte sequence. In
// the stray byte case the literal is written in two parts because a and b are hex digits and would
// otherwise be read as part of the \xFF escape.
TEST(BodyText, CutsByCharacters) {
    std::string euros;
    for (int i = 0; i < 600; ++i) euros += "\xE2\x82\xAC";  // €
    // Each euro sign takes 3 bytes, so 500 characters make 1500 bytes; a limit on bytes would give
    // 500.
    EXPECT_EQ(first_chars(euros, 500).size(), 1500u);
    EXPECT_EQ(first_chars("short", 500), "short");
    EXPECT_EQ(first_chars("", 500), "");
    // A stray byte counts as one character; a cut sequence at the end is kept byte by byte.
    EXPECT_EQ(first_chars("\xFF" "ab", 2), "\xFF" "a");
    // The unfinished sequence counts as two characters, which together with the a exactly reaches
    // the limit of 3.
    EXPECT_EQ(first_chars("a\xE2\x82", 3), "a\xE2\x82");
}

// A refusal is a JSON object whose status is exactly FAILED or ERROR in upper case. Once the
// status says so, a missing or non-string message gives "unknown error" instead of hiding the
// refusal. Any other body, including an array around a refusal or plain text, gives no reason.
TEST(ShortLocateAnswers, Refusals) {
    struct Case {
        const char* body;
        std::optional<std::string> reason;
    } cases[] = {
        {R"({"status":"FAILED","message":"no shares"})", "no shares"},
        {R"({"status":"ERROR"})", "unknown error"},
        {R"({"status":"FAILED","message":7})", "unknown error"},
        {R"({"status":"failed","message":"x"})", std::nullopt},
        {R"({"status":"OK"})", std::nullopt},
        {R"({"status":1})", std::nullopt},
        {R"([{"status":"FAILED"}])", std::nullopt},
        {"plain text", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(sls_refusal_reason(c.body), c.reason) << c.body;
}

// The message is preferred, and the error field is used when the message is empty or not a string.
// If neither holds usable text, or the body is not a JSON object, the result is empty, so an HTML
// error page is never presented as a rejection.
TEST(ShortLocateAnswers, ErrorBodies) {
    struct Case {
        const char* body;
        std::optional<std::string> text;
    } cases[] = {
        {R"({"message":"","error":"bad id"})", "REJECTED: bad id"},
        {R"({"message":"too late","error":"bad id"})", "REJECTED: too late"},
        {R"({"message":5,"error":"bad id"})", "REJECTED: bad id"},
        {R"({"message":"","error":""})", std::nullopt},
        {R"(["message"])", std::nullopt},
        {"<html><body>Internal Server Error</body></html>", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_sls_error(c.body), c.text) << c.body;
}

// The line is meant for logs, so it shows cookie names and the total length only. A name ends at
// the first equals sign, which is why "dx=v=2" gives dx, and a part without one is listed whole.
// An empty header still gives one empty name. The length covers the full header: 17 + 2 + 6 + 2 +
// 4 = 31.
TEST(ShortLocateAnswers, CookieKeysNeverShowValues) {
    EXPECT_EQ(cookie_keys_line(""), R"([sls] Cookie keys: [""] (len=0))");
    EXPECT_EQ(cookie_keys_line("JSESSIONID=secret; dx=v=2; flag"),
              R"([sls] Cookie keys: ["JSESSIONID", "dx", "flag"] (len=31))");
}

// Both lists are present in the add and remove bodies even when empty. For market depth each
// symbol becomes two entries, ORDER first and COMPOSITE_REGIONAL second, and a removal has to name
// the same pair as the addition did.
TEST(MarketBodies, Subscriptions) {
    EXPECT_EQ(instrument_symbols_body({"AAPL", "MSFT"}), R"({"instruments":["AAPL","MSFT"]})");
    EXPECT_EQ(market_data_body({"AAPL"}), R"({"symbolsToAdd":["AAPL"],"symbolsToRemove":[]})");
    EXPECT_EQ(market_depth_body({"AAPL"}, {}),
              R"({"symbolsToAdd":[{"modelFilter":"ORDER","symbol":"AAPL"},)"
              R"({"modelFilter":"COMPOSITE_REGIONAL","symbol":"AAPL"}],"symbolsToRemove":[]})");
    EXPECT_EQ(market_depth_body({}, {"X"}),
              R"({"symbolsToAdd":[],"symbolsToRemove":[{"modelFilter":"ORDER","symbol":"X"},)"
              R"({"modelFilter":"COMPOSITE_REGIONAL","symbol":"X"}]})");
    EXPECT_EQ(time_and_sales_body({"A"}, {"B"}), R"({"symbolsToAdd":["A"],"symbolsToRemove":["B"]})");
}

// An absent or null root, or a root without suggests, is a valid answer with no hits. A value of
// the wrong type is an error: an array at the top, an object for suggests, a number for a name or
// a string for tickSize. A repeated key is refused as well, whereas an unknown field such as extra
// is ignored.
TEST(MarketBodies, SuggestAnswers) {
    struct Case {
        const char* body;
        size_t hits;
        bool ok;
    } cases[] = {
        {R"({"root":{"suggests":[]}})", 0, true},
        {"{}", 0, true},
        {R"({"root":null})", 0, true},
        {R"({"root":{}})", 0, true},
        {R"({"root":{"suggests":[{"id":1},{"name":"B","extra":[1]}]}})", 2, true},
        {"<html>502 Bad Gateway</html>", 0, false},
        {"[]", 0, false},
        {R"({"root":{"suggests":{}}})", 0, false},
        {R"({"root":{"suggests":[{"name":5}]}})", 0, false},
        {R"({"root":{"suggests":[{"tickSize":"0.01"}]}})", 0, false},
        {R"({"root":{"suggests":[],"suggests":[]}})", 0, false},
    };
    for (const auto& c : cases) {
        auto hits = read_suggest_answer(c.body);
        // This must end the test on a mismatch, because the branches below read the value or the
        // error according to c.ok.
        ASSERT_EQ(hits.ok(), c.ok) << c.body;
        if (c.ok) {
            EXPECT_EQ(hits->size(), c.hits) << c.body;
        } else {
            EXPECT_EQ(hits.error().kind(), ErrorKind::IoError) << c.body;
            // Calling rfind with position 0 can match only at the start of the text, so this
            // checks for the prefix and leaves the parser's own wording open.
            EXPECT_EQ(hits.error().text().rfind("Failed to read JSON: ", 0), 0u) << hits.error().text();
        }
    }
    auto one = read_suggest_answer(
        R"({"root":{"suggests":[{"id":123,"name":"AAPL","description":"Apple","type":"STOCK","exchange":"NASDAQ","tickSize":0.01}]}})");
    ASSERT_TRUE(one.ok());
    // The initialiser follows the declaration order of the fields, with the tick size first. The
    // numeric id 123 is expected as the text "123".
    SymbolSuggest expected{0.01, "123", "AAPL", "Apple", "STOCK", "NASDAQ"};
    EXPECT_EQ(one->at(0), expected);
    // A text id is kept as it is, and a null id becomes an absent value, not an empty string or
    // the word null.
    auto text_id = read_suggest_answer(R"({"root":{"suggests":[{"id":"X1"},{"id":null}]}})");
    ASSERT_TRUE(text_id.ok());
    EXPECT_EQ(text_id->at(0).id, "X1");
    EXPECT_EQ(text_id->at(1).id, std::nullopt);
}

// A numeric id becomes text here too. The additional fields hold strings, so "false" stays a word
// that callers must compare as text and not a boolean.
TEST(MarketBodies, InstrumentAnswers) {
    auto ok = read_instrument_answer(R"({"id":7,"symbol":"GME","additionalFields":{"VELOCITY_EASY_TO_BORROW":"false"}})");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->id, "7");
    EXPECT_EQ(ok->additionalFields->at("VELOCITY_EASY_TO_BORROW"), "false");
    // The three inputs fail in different ways: text that is not JSON, valid JSON with a number
    // where the symbol should be text, and an empty body. All must give the same error kind and
    // prefix.
    for (const char* bad : {"not json", R"({"symbol":5})", ""}) {
        auto r = read_instrument_answer(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().kind(), ErrorKind::IoError);
        EXPECT_EQ(r.error().text().rfind("Failed to read JSON: ", 0), 0u) << r.error().text();
    }
}

}  // namespace
}  // namespace tallyvox::dxtrade
