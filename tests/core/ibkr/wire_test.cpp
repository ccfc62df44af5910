// Framing, value spellings and the outgoing request layouts.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/ibkr/tws/requests.hpp"
#include "core/ibkr/tws/wire.hpp"

namespace tws = tallyvox::ibkr::tws;

namespace {

// `|` stands for NUL, as in wire dumps.
std::string nul(std::string text) {
    // The loop changes the by-value copy in place. A std::string carries its own length, so the
    // NULs inside it do not cut it short.
    for (auto& c : text) {
        if (c == '|') c = '\0';
    }
    return text;
}

// Counts the values that follow the message id. For "4|1|||2147483647|" the split gives five
// fields (4, 1, two empty ones and 2147483647), so the result is 4, the cancel count expected at
// version 200. The views point into the payload, which must outlive them.
size_t field_count(const std::string& payload) {
    std::vector<std::string_view> fields;
    EXPECT_TRUE(tws::split_fields(payload, fields));
    return fields.size() - 1;  // without the message id
}

}  // namespace

TEST(TwsRequests, PlaceOrderAtVersion200MatchesTheOfficialBytes) {
    tws::OrderTicket t;
    t.order_id = 1;
    t.contract.symbol = "AAPL";
    t.action = "BUY";
    t.total_quantity = 10;
    t.order_type = "LMT";
    t.lmt_price = 150.25;
    t.tif = "DAY";
    t.account = "DU1234567";
    // Fields are told apart by position alone, so members left unset still take up their place, as
    // an empty field or a default. The long 1.7976931348623157e+308 is the largest double, a
    // spelling that ValueSpellings below reads back as no value.
    const std::string expected = nul(
        "3|1|0|AAPL|STK|||||SMART||USD|||||BUY|10|LMT|150.25||DAY||DU1234567||0||1|0|0|0|0|0|0|0||0|||||||0||-1|0|||0|"
        "||0|0||0||||||0|||||0|||||||||||0|||0|0|||0||0|0|0|0||1.7976931348623157e+308|1.7976931348623157e+308|1."
        "7976931348623157e+308|1.7976931348623157e+308|1.7976931348623157e+308|0||||1.7976931348623157e+308|||||0|"
        "0|0||2147483647|2147483647|0||||0|0|2147483647|0|");
    EXPECT_EQ(tws::place_order(t, 200), expected);
}

TEST(TwsRequests, ExtendedHoursAndGoodTillDateGoInTheirFields) {
    tws::OrderTicket t;
    t.order_id = 1;
    t.contract.symbol = "AAPL";
    t.action = "BUY";
    t.total_quantity = 10;
    t.order_type = "LMT";
    t.lmt_price = 150.25;
    t.tif = "GTD";
    t.account = "DU1234567";
    t.outside_rth = true;
    t.good_till_date = "20260320 16:00:00 US/Eastern";
    std::vector<std::string> fields;
    const std::string payload = tws::place_order(t, 200);
    // Every field ends in a NUL, so each NUL found closes one field, and nothing is added after
    // the last. "3|1|" gives "3" and "1". The message id stays at index 0, unlike in field_count.
    for (size_t start = 0, end; (end = payload.find('\0', start)) != std::string::npos; start = end + 1) {
        fields.push_back(payload.substr(start, end - start));
    }
    // Counting the message id: tif at 21, outsideRth at 33, goodTillDate at 38.
    EXPECT_EQ(fields.at(21), "GTD");
    // The order without these two settings, in the test above, has "0" at 33 and an empty field at
    // 38.
    EXPECT_EQ(fields.at(33), "1");
    EXPECT_EQ(fields.at(38), "20260320 16:00:00 US/Eastern");
}

TEST(TwsRequests, FieldCountsFollowTheServerVersion) {
    tws::OrderTicket t;
    t.order_id = 5;
    t.contract.symbol = "AAPL";
    t.action = "SELL";
    t.total_quantity = 5;
    t.order_type = "MKT";
    t.tif = "GTC";
    struct Case {
        int version;
        size_t place_fields;
        size_t cancel_fields;
    };
    // The layout both grows and shrinks with the version, so the table holds the versions on
    // either side of each change: a placed order goes from 118 fields at 189 to 116 at 190, then
    // to 117 at 192 and 118 at 199. A cancel drops from 6 to 3 at 190 and rises to 4 at 192.
    const Case cases[] = {{187, 117, 6}, {188, 117, 6}, {189, 118, 6}, {190, 116, 3}, {191, 116, 3},
                          {192, 117, 4}, {193, 117, 4}, {194, 117, 4}, {198, 117, 4}, {199, 118, 4},
                          {200, 118, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        EXPECT_EQ(field_count(tws::place_order(t, c.version)), c.place_fields);
        EXPECT_EQ(field_count(tws::cancel_order(42, c.version)), c.cancel_fields);
    }
    EXPECT_EQ(tws::cancel_order(1, 200), nul("4|1|||2147483647|"));
}

TEST(TwsRequests, HandshakeAndSimpleRequests) {
    // The length is given because the literal contains NULs and would otherwise end after "API".
    // It is 4 bytes for "API" and its NUL, 4 for a big-endian length, and 9 for "v100..200", 17 in
    // all. Equal bounds, as in the next check, are sent as one version.
    EXPECT_EQ(tws::handshake_bytes(100, 200), std::string("API\0\0\0\0\x09v100..200", 17));
    EXPECT_EQ(tws::handshake_bytes(200, 200), std::string("API\0\0\0\0\x04v200", 12));
    EXPECT_EQ(tws::start_api(17), nul("71|2|17||"));
    // The empty last argument still goes out as an empty field, which is why the text ends in two
    // separators.
    EXPECT_EQ(tws::req_pnl(9, "DU1", ""), nul("92|9|DU1||"));
    EXPECT_EQ(tws::req_contract_details(9004, {"AAPL"}), nul("9|8|9004|0|AAPL|STK|||||SMART||USD|||0||||"));
    EXPECT_EQ(tws::req_account_summary(3, "All", "A,B"), nul("62|1|3|All|A,B|"));
}

TEST(TwsWire, FrameBufferReassemblesSplitAndMergedFrames) {
    std::string two = tws::frame_payload(nul("9|1|5|")) + tws::frame_payload(nul("15|1|DU1|"));
    tws::FrameBuffer buffer;
    std::vector<std::string> got;
    for (char c : two) {  // one byte at a time: TCP may split anywhere
        // Most appends leave a frame incomplete, and next() then returns nothing. The inner loop
        // drains whatever is complete before the next byte goes in.
        buffer.append(&c, 1);
        while (auto p = buffer.next()) got.push_back(*p);
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], nul("15|1|DU1|"));
    EXPECT_EQ(buffer.pending(), 0u);

    tws::FrameBuffer oversized;
    // Read big-endian, this length announces 16,777,216 bytes. The buffer has to turn bad on the
    // header alone, without waiting for a payload.
    oversized.append("\x01\x00\x00\x00", 4);
    EXPECT_FALSE(oversized.next());
    EXPECT_TRUE(oversized.bad());
}

TEST(TwsWire, ValueSpellings) {
    struct Case {
        std::string text;
        std::optional<double> dbl;
        std::optional<double> decimal;
    };
    const double inf = INFINITY;
    // The columns differ where a spelling means "no value" to one reader only: 2147483647 is an
    // ordinary number to dbl but unset to decimal. The largest double and the empty text are unset
    // for both.
    const Case cases[] = {
        {"150.25", 150.25, 150.25},
        {"", std::nullopt, std::nullopt},
        {"1.7976931348623157E308", std::nullopt, std::nullopt},
        {"1.7976931348623157e+308", std::nullopt, std::nullopt},
        {"2147483647", 2147483647.0, std::nullopt},
        {"9223372036854775807", 9223372036854775807.0, std::nullopt},
        {"Infinity", inf, std::nullopt},
        {"-12.5", -12.5, -12.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Each read uses up one field, so the text is given twice: once for dbl and once for
        // decimal.
        tws::FieldReader r({c.text, c.text});
        EXPECT_EQ(r.dbl("d"), c.dbl);
        auto dec = r.decimal("q");
        // Infinity is a valid double, but as a decimal it puts the reader into its failed state
        // instead of counting as unset.
        if (c.text == "Infinity") {
            EXPECT_FALSE(r.ok());
        } else {
            EXPECT_EQ(dec, c.decimal);
            EXPECT_TRUE(r.ok()) << r.error();
        }
    }
    // Trailing characters fail the read rather than yielding 12, and the error carries the name
    // passed to the call.
    tws::FieldReader bad({"12x"});
    bad.int64("orderId");
    EXPECT_FALSE(bad.ok());
    EXPECT_NE(bad.error().find("orderId"), std::string::npos);

    EXPECT_EQ(tws::format_decimal(10), "10");
    EXPECT_EQ(tws::format_decimal(0.5), "0.5");
    // Small values are written out in full, never as 1e-05.
    EXPECT_EQ(tws::format_decimal(0.00001), "0.00001");
    EXPECT_EQ(tws::unescape_unicode("Ordre annul\\u00e9 \\ud83d\\ude00"), "Ordre annul\xc3\xa9 \xf0\x9f\x98\x80");
    EXPECT_EQ(tws::unescape_unicode("\\u12"), "\\u12");
}

TEST(TwsRequests, MarketDataRequestsMatchTheOfficialBytes) {
    // The same bytes at every version of the window.
    const tws::StockContract smart{"AAPL"};
    const tws::StockContract island{"AAPL", "ISLAND"};
    // Only the expected side goes through nul(); the payload is compared as built. The depth
    // requests carry their last argument as 1 or 0, and the cancel has to repeat it.
    const std::pair<std::string, std::string> cases[] = {
        {tws::req_mkt_data(1001, smart), "1|11|1001|0|AAPL|STK|||||SMART||USD|||0||0|0||"},
        {tws::cancel_mkt_data(1001), "2|2|1001|"},
        {tws::req_market_data_type(3), "59|1|3|"},
        {tws::req_mkt_depth(2001, island, 5, false), "10|5|2001|0|AAPL|STK|||||ISLAND||USD|||5|0||"},
        {tws::req_mkt_depth(2002, smart, 10, true), "10|5|2002|0|AAPL|STK|||||SMART||USD|||10|1||"},
        {tws::cancel_mkt_depth(2002, true), "11|1|2002|1|"},
        {tws::req_tick_by_tick_trades(3001, smart), "97|3001|0|AAPL|STK|||||SMART||USD|||AllLast|0|0|"},
        {tws::cancel_tick_by_tick(3001), "98|3001|"},
    };
    for (const auto& [payload, expected] : cases) EXPECT_EQ(payload, nul(expected));
}
