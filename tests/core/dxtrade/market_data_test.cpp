// Symbol search, instrument details and subscriptions against the simulated desk.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/core/dxtrade/sim_fixture.hpp"

namespace tallyvox::testing {
namespace {

using nlohmann::json;
using sim::DeskAnswer;

// Checks what search_symbol makes of good, malformed and failing answers. An object without "root"
// counts as no hits, but a "suggests" that is an object instead of a list is an error.
TEST(SearchSymbol, AnswersOfTheServer) {
    TradingSim sim;
    auto handle = sim.handle(std::string("ACC1"), std::chrono::milliseconds(1500));
    // The error text quotes the full address, so this has to match the query of the request down
    // to the order of its keys.
    std::string search_url = sim.base_url() + "/api/suggest/multiasset?text=x&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE";
    struct Case {
        const char* name;
        DeskAnswer answer;
        // Each case sets either this or the kind below. Zero hits is still a set value, so an
        // empty list is checked as a success.
        std::optional<size_t> hits;       // success with this many hits
        std::optional<ErrorKind> kind;    // or failure of this kind
        // Only the start is compared, because details from the JSON reader may follow. An empty
        // text matches any message.
        std::string text_start;
    } cases[] = {
        {"empty list", {200, R"({"root":{"suggests":[]}})"}, 0, {}, ""},
        {"empty object", {200, "{}"}, 0, {}, ""},
        {"not json", {200, "Service temporarily unavailable"}, {}, ErrorKind::IoError, "Failed to read JSON: "},
        {"wrong shape", {200, R"({"root":{"suggests":{"id":1}}})"}, {}, ErrorKind::IoError, "Failed to read JSON: "},
        {"html error page", {503, "<html><h1>503</h1></html>", {{"Content-Type", "text/html"}}}, {}, ErrorKind::HttpError,
         "HTTP 503 from " + search_url + ": <html><h1>503</h1></html>"},
        {"huge body", {200, "[" + std::string(4'000'000, ' ') + "1"}, {}, ErrorKind::IoError, "Failed to read JSON: "},
        {"stalled server", {200, "", {}, DeskAnswer::Fault::Stall}, {}, ErrorKind::HttpError, ""},
    };
    for (const auto& c : cases) {
        // The answer has to be in place before the search that is to receive it.
        sim.desk().script("/api/suggest/multiasset", c.answer);
        auto hits = handle->search_symbol("x");
        if (c.hits) {
            ASSERT_TRUE(hits.ok()) << c.name << ": " << hits.error().display();
            EXPECT_EQ(hits->size(), *c.hits) << c.name;
        } else {
            ASSERT_FALSE(hits.ok()) << c.name;
            EXPECT_EQ(hits.error().kind(), *c.kind) << c.name;
            // rfind with position 0 tests for a prefix without searching further. text() lacks the
            // "HTTP error: " that display() puts in front, so the expected texts start at "HTTP
            // 503".
            EXPECT_EQ(hits.error().text().rfind(c.text_start, 0), 0u) << c.name << ": " << hits.error().text();
        }
    }
}

TEST(SearchSymbol, TheDeskUniverse) {
    TradingSim sim;
    auto handle = sim.handle();
    // The text occurs in the name "GameStop Corp." and not in the symbol GME, so the desk matches
    // names as well, without regard to case.
    auto hits = handle->search_symbol("gam");
    ASSERT_TRUE(hits.ok()) << hits.error().display();
    ASSERT_EQ(hits->size(), 1u);
    // The fields are given by position, so reordering the members of SymbolSuggest would change
    // what is compared here.
    SymbolSuggest expected{0.01, "1101", "GME", "GameStop Corp.", "STOCK", "NYSE"};
    EXPECT_EQ(hits->at(0), expected);
    // The query goes out percent-encoded, followed by the fixed keys in order.
    ASSERT_TRUE(handle->search_symbol("BRK.B & co=1").ok());
    // Left unencoded, the "&" would end the search text and "co=1" would become a parameter of its
    // own.
    EXPECT_EQ(sim.calls_to("/api/suggest/multiasset").back().target,
              "/api/suggest/multiasset?text=BRK.B%20%26%20co%3D1&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE");
    // The id is a number here and must come out as the text "123". The missing fields must not
    // fail the reading.
    sim.desk().script("/api/suggest/multiasset", {200, R"({"root":{"suggests":[{"id":123,"name":"X"}]}})"});
    auto numeric = handle->search_symbol("X");
    ASSERT_TRUE(numeric.ok());
    EXPECT_EQ(numeric->at(0).id, "123");
}

TEST(InstrumentInfo, KnownAndUnknownSymbols) {
    TradingSim sim;
    auto handle = sim.handle();
    auto gme = handle->get_instrument_info("GME");
    ASSERT_TRUE(gme.ok()) << gme.error().display();
    EXPECT_EQ(gme->id, "1101");
    // The additional fields hold text, so this is the word "false" and not a boolean.
    EXPECT_EQ(gme->additionalFields->at("VELOCITY_EASY_TO_BORROW"), "false");
    EXPECT_EQ(sim.calls_to("/api/instruments/info").back().target,
              "/api/instruments/info?symbol=GME&timezoneOffset=-300&withExDividends=true");

    auto unknown = handle->get_instrument_info("NO PE");
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().display(), "HTTP error: HTTP 404 from " + sim.base_url() +
                                             "/api/instruments/info?symbol=NO%20PE&timezoneOffset=-300&withExDividends=true"
                                             ": Instrument not found: NO PE");
    // The status is 200, but "symbol" is a list where text is expected. That is a reading error
    // and not an HTTP error.
    sim.desk().script("/api/instruments/info", {200, R"({"symbol":["GME"]})"});
    auto wrong = handle->get_instrument_info("GME");
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().kind(), ErrorKind::IoError);
}

// A refused subscription is reported: otherwise it shows only as quotes that never come. Both
// halves of a quote subscription go out even when the first is refused.
TEST(Subscriptions, BodiesAndReportedRefusals) {
    TradingSim sim;
    auto handle = sim.handle();
    // This is the first of the two requests subscribe_quotes makes. The refusal must be returned,
    // and the request to /api/marketdata must still appear among the calls below.
    sim.desk().script("/api/instruments/subscribeInstrumentSymbols", {500, "down"});
    auto refused = handle->subscribe_quotes({"AAPL", "GME"});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), "HTTP error: HTTP 500 from " + sim.base_url() +
                                             "/api/instruments/subscribeInstrumentSymbols: down");
    EXPECT_TRUE(handle->subscribe_depth({"AAPL"}, {}).ok());
    EXPECT_TRUE(handle->subscribe_timeandsale({"AAPL"}, {"GME"}).ok());
    // The connection is reset instead of answered, which has to be reported just like an error
    // status.
    sim.desk().script("/api/marketdepth", {200, "", {}, DeskAnswer::Fault::Reset});
    EXPECT_FALSE(handle->subscribe_depth({"MSFT"}, {"AAPL"}).ok());

    struct Expect {
        const char* path;
        const char* body;
    } expected[] = {
        {"/api/instruments/subscribeInstrumentSymbols", R"({"instruments":["AAPL","GME"]})"},
        {"/api/marketdata", R"({"symbolsToAdd":["AAPL","GME"],"symbolsToRemove":[]})"},
        {"/api/marketdepth",
         R"({"symbolsToAdd":[{"modelFilter":"ORDER","symbol":"AAPL"},{"modelFilter":"COMPOSITE_REGIONAL","symbol":"AAPL"}],)"
         R"("symbolsToRemove":[]})"},
        {"/api/timeandsale", R"({"symbolsToAdd":["AAPL"],"symbolsToRemove":["GME"]})"},
    };
    auto calls = sim.calls();
    // Two requests for quotes, one for depth, one for time and sales, and the depth request that
    // was reset.
    ASSERT_GE(calls.size(), 5u);
    // Compares the first four calls in the order they were made. One depth symbol gives two
    // entries, ORDER and COMPOSITE_REGIONAL.
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(calls[i].method, "PUT");
        EXPECT_EQ(calls[i].path, expected[i].path);
        EXPECT_EQ(calls[i].body, expected[i].body);
    }
    // The desk now streams what was subscribed.
    bool ladder = false, quotes = false;
    // Quotes are published although the first request was refused, so the desk needs no more than
    // the /api/marketdata half to stream them.
    for (const auto& m : sim.published()) {
        ladder = ladder || m.type == "LADDER";
        quotes = quotes || m.type == "QUOTE";
    }
    EXPECT_TRUE(ladder);
    EXPECT_TRUE(quotes);
}

}  // namespace
}  // namespace tallyvox::testing
