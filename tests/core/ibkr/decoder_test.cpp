// Every message layout the simulator speaks, at every version of the window, decodes field for
// field; malformed messages give a DecodeError, never a crash.
#include <gtest/gtest.h>

#include <cmath>

#include "core/ibkr/tws/decoder.hpp"
#include "sim/tws/encode.hpp"

namespace tws = tallyvox::ibkr::tws;
namespace sim = tallyvox::sim::tws;

namespace {

// Feeds payloads to tws::decode_message and compares the decoded fields with what went in. The
// payloads come from the simulator's encoders or are written out by hand as NUL-terminated fields,
// with the message id first. The tests with well-formed input go through decode_exactly, which
// fails the test on a decode error, on unread fields or on another message kind, and returns an
// empty T after an error or a wrong kind so that the remaining checks still run. The malformed
// cases call decode_message directly, because there the error is the expected result.
template <class T>
T decode_exactly(const std::string& payload, int version) {
    // Starts at a value other than 0, so a decoder that never writes the count fails the check
    // below.
    size_t leftover = 99;
    auto decoded = tws::decode_message(payload, version, &leftover);
    if (auto* e = std::get_if<tws::DecodeError>(&decoded)) {
        ADD_FAILURE() << "decode error: " << e->message;
        return T{};
    }
    EXPECT_EQ(leftover, 0u) << "fields left over";
    auto& msg = std::get<tws::Incoming>(decoded);
    if (!std::holds_alternative<T>(msg)) {
        ADD_FAILURE() << "wrong message kind " << msg.index();
        return T{};
    }
    return std::get<T>(msg);
}

// One partly filled order shared by the order, status and execution checks and by the truncation
// case. Changing a value here means changing the expectations with it, such as 100 - 40 = 60
// remaining.
sim::SimOrder sample_order() {
    sim::SimOrder o;
    o.order_id = 12;
    o.client_id = 2001;
    o.perm_id = 5'000'000'000;  // above 32 bits
    o.account = "DU1234567";
    o.con_id = 265598;
    o.symbol = "AAPL";
    o.action = "SELL";
    o.quantity = 100;
    o.order_type = "STP LMT";
    o.lmt_price = 149.5;
    o.aux_price = 150;
    o.tif = "OPG";
    o.status = "PreSubmitted";
    o.filled = 40;
    o.avg_fill_price = 149.75;
    return o;
}

}  // namespace

TEST(TwsDecoder, EveryLayoutOfTheWindowDecodesExactly) {
    const auto world = sim::paper_world();
    const auto& contract = world.contracts.front();
    // Both ends of the version window are included. The encoders that take v change their layout
    // with it; the others produce the same bytes, which must decode alike at each version.
    for (int v = tws::kMinServerVersion; v <= tws::kMaxServerVersion; ++v) {
        SCOPED_TRACE(v);
        auto oo = decode_exactly<tws::OpenOrder>(sim::open_order(v, sample_order()), v);
        EXPECT_EQ(oo.order.order_id, 12);
        EXPECT_EQ(oo.contract.symbol, "AAPL");
        EXPECT_EQ(oo.order.order_type, "STP LMT");
        EXPECT_EQ(oo.order.lmt_price, 149.5);
        EXPECT_EQ(oo.order.total_quantity, 100);
        EXPECT_EQ(oo.order.tif, "OPG");
        EXPECT_EQ(oo.order.account, "DU1234567");
        EXPECT_EQ(oo.order.perm_id, 5'000'000'000);
        EXPECT_EQ(oo.state.status, "PreSubmitted");

        auto st = decode_exactly<tws::OrderStatus>(sim::order_status(sample_order()), v);
        EXPECT_EQ(st.filled, 40);
        EXPECT_EQ(st.remaining, 60);
        EXPECT_EQ(st.avg_fill_price, 149.75);

        auto err = decode_exactly<tws::ErrorNotice>(sim::error_message(v, 7, 202, "Order Canceled - reason:"), v);
        EXPECT_EQ(err.id, 7);
        EXPECT_EQ(err.code, 202);
        // The time field exists from server version 194 on: at 193 the optional must be empty, at
        // 194 it must be set.
        EXPECT_EQ(err.time_ms.has_value(), v >= 194);

        auto ex = decode_exactly<tws::Execution>(sim::execution_data(v, -1, sample_order(), "e.1", 40, 149.75), v);
        EXPECT_EQ(ex.req_id, -1);
        EXPECT_EQ(ex.shares, 40);

        auto cd = decode_exactly<tws::ContractDetails>(sim::contract_data(5, contract), v);
        EXPECT_EQ(cd.contract.con_id, 265598);
        EXPECT_EQ(cd.long_name, "APPLE INC");
        EXPECT_EQ(cd.min_tick, 0.01);

        auto ss = decode_exactly<tws::SymbolSamples>(sim::symbol_samples(v, 4, world.contracts), v);
        ASSERT_EQ(ss.descriptions.size(), world.contracts.size());
        EXPECT_EQ(ss.descriptions[0].description, "APPLE INC");

        // A missing value must stay missing; reading it as 0 would look like a real result of
        // zero.
        auto p = decode_exactly<tws::PnL>(sim::pnl(3, {1.5, std::nullopt, -2}), v);
        EXPECT_EQ(p.daily, 1.5);
        EXPECT_FALSE(p.unrealized);
        EXPECT_EQ(p.realized, -2);

        auto price = decode_exactly<tws::TickPrice>(sim::tick_price(1001, 1, 150.25, 300, 1), v);
        EXPECT_EQ(price.req_id, 1001);
        EXPECT_EQ(price.tick_type, 1);
        EXPECT_EQ(price.price, 150.25);
        EXPECT_EQ(price.size, 300);
        EXPECT_EQ(price.attr_mask, 1);
        auto size = decode_exactly<tws::TickSize>(sim::tick_size(1001, 3, 0.5), v);
        EXPECT_EQ(size.tick_type, 3);
        EXPECT_EQ(size.size, 0.5);
        EXPECT_EQ(decode_exactly<tws::MarketDataType>(sim::market_data_type(1001, 3), v).type, 3);

        // The row is position, market maker, operation, side, price, size. Here operation 1 means
        // Update and side 0 means Ask; in the level-two row below, operation 0 means Insert and
        // side 1 means Bid.
        auto row = decode_exactly<tws::DepthRow>(sim::market_depth(2001, {2, "", 1, 0, 150.3, 200}), v);
        EXPECT_EQ(row.position, 2);
        EXPECT_EQ(row.operation, tws::DepthRow::Operation::Update);
        EXPECT_EQ(row.side, tws::DepthRow::Side::Ask);
        EXPECT_EQ(row.price, 150.3);
        EXPECT_TRUE(row.market_maker.empty());
        // This layout names a market maker, while the plain depth message above has none and
        // leaves the field empty. Both decode to the same DepthRow type.
        auto l2 = decode_exactly<tws::DepthRow>(sim::market_depth_l2(2002, {0, "NSDQ", 0, 1, 150.24, 300}, true), v);
        EXPECT_EQ(l2.market_maker, "NSDQ");
        EXPECT_EQ(l2.operation, tws::DepthRow::Operation::Insert);
        EXPECT_EQ(l2.side, tws::DepthRow::Side::Bid);
        EXPECT_EQ(l2.size, 300);

        auto trade = decode_exactly<tws::TickByTick>(
            sim::tick_by_tick_trade(3001, 2, 1767623400, 150.25, 100, 2, "NASDAQ"), v);
        EXPECT_TRUE(trade.is_trade);
        EXPECT_EQ(trade.time_s, 1767623400);
        EXPECT_EQ(trade.price, 150.25);
        EXPECT_EQ(trade.size, 100);
        EXPECT_EQ(trade.mask, 2);
        EXPECT_EQ(trade.exchange, "NASDAQ");
    }
}

// Covers messages with few fields at version 200, mainly for values that are odd but still
// accepted.
TEST(TwsDecoder, ShortMessages) {
    auto pos = decode_exactly<tws::PositionData>(sim::position_data({"DU1", 76792991, "TSLA", "-100", 12.5}), 200);
    EXPECT_EQ(pos.position, -100);
    EXPECT_EQ(pos.avg_cost, 12.5);
    // The quantity travels as text. One that cannot be read becomes NaN, and since NaN equals
    // nothing, not even itself, the check needs isnan.
    auto odd = decode_exactly<tws::PositionData>(sim::position_data({"DU1", 1, "X", "n/a", 1}), 200);
    EXPECT_TRUE(std::isnan(odd.position));  // kept, not dropped
    // The empty name in the middle is dropped, so three entries on the wire give two accounts.
    auto accts = decode_exactly<tws::ManagedAccounts>(sim::managed_accounts({"U1", "", "DU2"}), 200);
    EXPECT_EQ(accts.accounts, (std::vector<std::string>{"U1", "DU2"}));
    auto row = decode_exactly<tws::AccountSummaryRow>(sim::account_summary(8, {"DU1", "NetLiquidation", "1.5", "USD"}),
                                                      200);
    EXPECT_EQ(row.req_id, 8);
    EXPECT_EQ(row.value, "1.5");
    // The messages from here on have no values checked; decode_exactly itself verifies that the
    // kind is right and that each field is consumed.
    decode_exactly<tws::AccountSummaryEnd>(sim::account_summary_end(8), 200);
    decode_exactly<tws::CommissionReport>(sim::commission_report("e.1", 1.0), 200);
    decode_exactly<tws::NextValidId>(sim::next_valid_id(3), 200);
    decode_exactly<tws::PositionEnd>(sim::position_end(), 200);
    decode_exactly<tws::OpenOrderEnd>(sim::open_order_end(), 200);
    decode_exactly<tws::ContractDataEnd>(sim::contract_data_end(1), 200);
}

TEST(TwsDecoder, PublishedWireSamples) {
    // Lets the samples be written with '|' between fields. Typing the NULs directly would cut the
    // string at the first one when it is built from a plain literal.
    auto nul = [](std::string text) {
        for (auto& c : text) {
            if (c == '|') c = '\0';
        }
        return text;
    };
    // After the request id 9003 comes the count, 2. The first entry lists 3 derivative types, CFD,
    // OPT and WAR; the second lists 0, so its description follows at once. Each entry ends with an
    // empty field that must also be read, or the second entry would start one field too early.
    auto samples = decode_exactly<tws::SymbolSamples>(
        nul("79|9003|2|265598|AAPL|STK|NASDAQ|USD|3|CFD|OPT|WAR|APPLE INC||38708077|AAPL|STK|MEXI|MXN|0|APPLE INC||"),
        200);
    EXPECT_EQ(samples.req_id, 9003);
    ASSERT_EQ(samples.descriptions.size(), 2u);
    EXPECT_EQ(samples.descriptions[0].derivative_sec_types, (std::vector<std::string>{"CFD", "OPT", "WAR"}));
    EXPECT_EQ(samples.descriptions[1].contract.currency, "MXN");
    EXPECT_EQ(decode_exactly<tws::ManagedAccounts>(nul("15|1|DU1234567|"), 200).accounts.at(0), "DU1234567");
    EXPECT_EQ(decode_exactly<tws::NextValidId>(nul("9|1|1|"), 200).order_id, 1);
    // Decoded at 193, the last version before the time field, because this sample carries none.
    auto err = decode_exactly<tws::ErrorNotice>(nul("4|2|-1|2104|Market data farm connection is OK:usfarm||"), 193);
    EXPECT_EQ(err.code, 2104);
    EXPECT_EQ(err.id, -1);

    // Market data as published: the first ticks of a live subscription, depth from a direct
    // exchange and from SMART depth, and tick-by-tick frames of each kind.
    auto bid = decode_exactly<tws::TickPrice>(nul("1|6|1001|1|150.25|300|1|"), 200);
    EXPECT_EQ(bid.price, 150.25);
    EXPECT_EQ(bid.size, 300);
    EXPECT_EQ(decode_exactly<tws::TickSize>(nul("2|6|1001|0|300|"), 200).size, 300);
    EXPECT_EQ(decode_exactly<tws::MarketDataType>(nul("58|1|9001|1|"), 200).req_id, 9001);
    // Position 0, operation 0, side 1: the same numbering as in the encoder test, so side 1 is
    // again the bid.
    EXPECT_EQ(decode_exactly<tws::DepthRow>(nul("12|1|2001|0|0|1|150.24|300|"), 200).side, tws::DepthRow::Side::Bid);
    EXPECT_EQ(decode_exactly<tws::DepthRow>(nul("13|1|2002|0|NSDQ|0|1|150.24|300|1|"), 200).market_maker, "NSDQ");
    EXPECT_EQ(decode_exactly<tws::TickByTick>(nul("99|3001|1|1767623400|150.25|100|2|NASDAQ||"), 200).size, 100);
    // Types 3 and 4 carry quotes or a single price and are not trades, yet their fields must still
    // be read to the end, which decode_exactly checks.
    EXPECT_FALSE(decode_exactly<tws::TickByTick>(nul("99|3003|3|1767623400|150.24|150.26|300|200|3|"), 200).is_trade);
    EXPECT_FALSE(decode_exactly<tws::TickByTick>(nul("99|3004|4|1767623400|150.25|"), 200).is_trade);
    // "None" carries its time as every other type does; nothing of it is left for the next read.
    auto none = decode_exactly<tws::TickByTick>(nul("99|3005|0|1767623400|"), 200);
    EXPECT_FALSE(none.is_trade);
    EXPECT_EQ(none.time_s, 1767623400);
}

// Each payload has one defect, and the decoder must answer with a DecodeError. The exception is an
// unknown message id, which is accepted so that a message kind the client does not know cannot end
// the connection's reading.
TEST(TwsDecoder, MalformedMessagesAreReportedNotTrusted) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string payload;
        bool error;
    };
    std::string order = sim::open_order(200, sample_order());
    // The s suffix keeps the NULs inside each literal. The truncated order gets a NUL added after
    // the cut, so it fails for its missing fields and not for an unterminated one. The huge leg
    // count follows 68 * 2 = 136 empty fields and has no legs behind it, so it must be refused
    // rather than used as a size. The three depth rows each have one bad value: operation 3, side
    // 2, position -1.
    const Case cases[] = {
        {"empty", "", true},
        {"unterminated last field", "9\0"s "1\0"s "5"s, true},
        {"id not a number", "x\0"s, true},
        {"unknown id skipped", "777\0"s "a\0"s, false},
        {"missing fields", "3\0"s "5\0"s, true},
        {"order id not a number", "3\0"s "5x\0"s "Filled\0"s "1\0"s "0\0"s "1\0"s "1\0"s "0\0"s "1\0"s "1\0"s "\0"s "0\0"s, true},
        {"truncated open order", order.substr(0, order.size() / 2) + "\0"s, true},
        {"huge combo-leg count", "5\0"s "1\0"s + std::string(68 * 2, '\0') + "99999999\0"s, true},
        {"depth operation out of range", "12\0"s "1\0"s "1\0"s "0\0"s "3\0"s "1\0"s "1.5\0"s "1\0"s, true},
        {"depth side out of range", "12\0"s "1\0"s "1\0"s "0\0"s "0\0"s "2\0"s "1.5\0"s "1\0"s, true},
        {"depth position negative", "12\0"s "1\0"s "1\0"s "-1\0"s "0\0"s "1\0"s "1.5\0"s "1\0"s, true},
        {"tick price not a number", "1\0"s "6\0"s "1\0"s "1\0"s "abc\0"s "1\0"s "0\0"s, true},
        {"unknown tick-by-tick type", "99\0"s "1\0"s "7\0"s "1\0"s, true},
        {"truncated tick-by-tick trade", "99\0"s "1\0"s "2\0"s "1767623400\0"s "150\0"s, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No leftover pointer is passed, since these cases ask only whether decoding reports an
        // error.
        auto decoded = tws::decode_message(c.payload, 200);
        EXPECT_EQ(std::holds_alternative<tws::DecodeError>(decoded), c.error);
    }
}
