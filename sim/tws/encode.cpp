/*
 * Turns the simulator's orders, positions, contracts and ticks into payloads of the TWS socket
 * protocol, one string per message. Each function appends fields to a MessageBuilder and returns
 * the result; nothing is kept between calls. A reader knows a field by its place alone, so a
 * missing value must still be written, as an empty field or a filler, and fields come or go only
 * with the version passed in. Replies made of several messages, such as positions, open orders or
 * executions, have a separate end message to follow the last item.
 */
#include "sim/tws/encode.hpp"

#include <chrono>

#include "core/ibkr/tws/messages.hpp"
#include "core/ibkr/tws/wire.hpp"

namespace tallyvox::sim::tws {

using ibkr::tws::format_decimal;
using ibkr::tws::MessageBuilder;
namespace in = ibkr::tws::in;

namespace {
// Written as text where a price or amount is absent, for example the limit price of an order
// without one.
const char* kMax = "1.7976931348623157E308";
}

// Carries no message id, unlike the other payloads here: just the version and the connection time.
std::string handshake_reply(int version, const std::string& connection_time) {
    return MessageBuilder().add(version).add(connection_time).payload();
}

std::string managed_accounts(const std::vector<std::string>& accounts) {
    std::string list;
    for (const auto& a : accounts) {
        // The separator goes before each account after the first, so A and B give "A,B".
        if (!list.empty()) list += ",";
        list += a;
    }
    return MessageBuilder().add(in::MANAGED_ACCTS).add(1).add(list).payload();
}

std::string next_valid_id(int64_t order_id) {
    return MessageBuilder().add(in::NEXT_VALID_ID).add(1).add(order_id).payload();
}

std::string error_message(int version, int64_t id, int code, const std::string& text) {
    MessageBuilder b;
    b.add(in::ERR_MSG);
    // Versions below 194 carry an extra 2 after the message id; from 194 on it is gone, and a
    // timestamp in milliseconds closes the message instead. The empty field after the text is
    // there in both forms.
    if (version < 194) b.add(2);
    b.add(id).add(code).add(text).empty();
    if (version >= 194) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
        b.add(static_cast<int64_t>(ms));
    }
    return b.payload();
}

std::string current_time(int64_t seconds) {
    return MessageBuilder().add(in::CURRENT_TIME).add(1).add(seconds).payload();
}

std::string position_data(const SimPosition& p) {
    MessageBuilder b;
    b.add(in::POSITION_DATA).add(3).add(p.account).add(p.con_id).add(p.symbol).add("STK").empty().add("0.0");
    b.empty().empty().add("NASDAQ").add("USD").add(p.symbol).add("NMS").add(p.position).add(p.avg_cost);
    return b.payload();
}

std::string position_end() { return MessageBuilder().add(in::POSITION_END).add(1).payload(); }

// The trailing numbers give each field's place, with the message id as 0: order_id is 1, con_id 2
// and SMART 9. They skip the 8-field block after 62 and count 99 to 111 even when the version
// leaves them out, so below 195 the message goes from 98 straight to 112. Adding or removing a
// field shifts all that follow, and a reader would take them for something else.
std::string open_order(int v, const SimOrder& o) {
    MessageBuilder b;
    b.add(in::OPEN_ORDER);
    b.add(o.order_id).add(o.con_id).add(o.symbol).add("STK").empty().add("0.0").empty().empty().add("SMART");
    b.add("USD").add(o.symbol).add("NMS");                                           // 10-12
    b.add(o.action).add(format_decimal(o.quantity)).add(o.order_type);              // 13-15
    if (o.lmt_price) b.add(*o.lmt_price); else b.add(kMax);                          // 16
    if (o.aux_price) b.add(*o.aux_price); else b.add(kMax);                          // 17
    b.add(o.tif).empty().add(o.account).empty().add(0).empty();                      // 18-23
    b.add(o.client_id).add(o.perm_id).add(false).add(false).add("0.0").empty();      // 24-29
    b.empty().empty().empty().empty().empty().empty();                               // 30-35
    b.empty().add(kMax).empty().add(0).empty().add(-1);                              // 36-41
    b.add(0).add(kMax).add(kMax).add(kMax).add(kMax).add(kMax);                      // 42-47
    b.add(0).add(false).add(false).add(false).add(2147483647).add(3);                // 48-53
    b.add(false).add(false).add(kMax);                                               // 54-56
    b.add(0).add(0).add(kMax).add(0);                                                // 57-60
    b.add("None").add(kMax);                                                         // 61-62
    // deltaNeutralOrderType "None" is not empty: the 8-field block follows
    b.add(0).empty().empty().empty().empty().add(0).add(0).empty();
    b.add(false).add(0);                                                             // 63-64
    b.add(kMax).add(kMax).add(kMax).add(2147483647);                                 // 65-68
    b.empty().add(0).add(0).add(0);                                                  // 69-72
    b.add(2147483647).add(2147483647).add(kMax);                                     // 73-75
    b.empty().add(false).empty().empty().add(false).add(false);                      // 76-81
    b.empty().add(false).add(false);                                                 // 82-84
    b.add(o.status);                                                                 // 85
    for (int i = 0; i < 9; ++i) b.add(kMax);                                         // 86-94
    b.add(kMax).add(kMax).add(kMax).empty();                                         // 95-98
    if (v >= 195) {
        b.empty();                                                                   // 99
        for (int i = 0; i < 9; ++i) b.add(kMax);                                     // 100-108
        b.add(kMax);                                                                 // 109 suggestedSize
        b.empty();                                                                   // 110 rejectReason
        b.add(0);                                                                    // 111 allocations
    }
    b.empty().add(false).add(false);                                                 // 112-114
    b.add(0);                                                                        // 115 conditions
    b.empty().add(kMax).add(kMax).add(kMax).add(kMax).add(kMax).add(kMax).add(0);    // 116-123
    b.empty().empty().empty();                                                       // 124-126
    b.add(kMax);                                                                     // 127
    b.add(false).add(false).add(false).add(false);                                   // 128-131
    b.add(2147483647).add(2147483647).add(false);                                    // 132-134
    b.add(2147483647).add(2147483647).add(kMax).add(kMax).add(kMax);                 // 135-139
    b.empty().add(false).empty();                                                    // 140-142
    // The tails add up: version 195 gets the first two lines, three fields, while version 199 gets
    // all four lines, five fields. A new tail belongs after the older ones, since a reader takes
    // them in this order.
    if (v >= 189) b.add(false);
    if (v >= 193) b.empty().add(2147483647);
    if (v >= 198) b.empty();
    if (v >= 199) b.add(false);
    return b.payload();
}

std::string order_status(const SimOrder& o) {
    MessageBuilder b;
    b.add(in::ORDER_STATUS).add(o.order_id).add(o.status).add(format_decimal(o.filled));
    // The remaining quantity is derived here: an order for 100 with 30 filled writes 30, then 70.
    b.add(format_decimal(o.quantity - o.filled)).add(o.avg_fill_price).add(o.perm_id).add(0);
    b.add(o.last_fill_price).add(o.client_id).empty().add(0.0);
    return b.payload();
}

std::string open_order_end() { return MessageBuilder().add(in::OPEN_ORDER_END).add(1).payload(); }

std::string account_summary(int req_id, const SummaryRow& row) {
    return MessageBuilder()
        .add(in::ACCOUNT_SUMMARY).add(1).add(req_id).add(row.account).add(row.tag).add(row.value).add(row.currency)
        .payload();
}

std::string account_summary_end(int req_id) {
    return MessageBuilder().add(in::ACCOUNT_SUMMARY_END).add(1).add(req_id).payload();
}

std::string pnl(int req_id, const PnlValues& values) {
    MessageBuilder b;
    b.add(in::PNL).add(req_id);
    // The order is fixed, and a missing value still takes its place: a daily figure of 12.5 alone
    // gives 12.5 followed by two fillers.
    for (const auto& v : {values.daily, values.unrealized, values.realized}) {
        if (v) b.add(*v); else b.add(kMax);
    }
    return b.payload();
}

std::string symbol_samples(int version, int req_id, const std::vector<SimContract>& matches) {
    MessageBuilder b;
    b.add(in::SYMBOL_SAMPLES).add(req_id).add(static_cast<int>(matches.size()));
    for (const auto& c : matches) {
        b.add(c.con_id).add(c.symbol).add("STK").add(c.primary_exchange).add("USD");
        // The 3 counts the entries after it and must change with them. With the five fields
        // before, a match takes nine fields, or eleven from version 176 on, and a reader relies on
        // that to find the next match.
        b.add(3).add("CFD").add("OPT").add("WAR");
        if (version >= 176) b.add(c.description).empty();
    }
    return b.payload();
}

// The field numbers again count the message id as 0, so symbol is 2 and SMART 8; the pair after 31
// is left out of the numbering. Much of the content is fixed: each contract reports the same
// exchanges, order types and time zone, and only the request id and the fields taken from c
// differ.
std::string contract_data(int req_id, const SimContract& c) {
    MessageBuilder b;
    b.add(in::CONTRACT_DATA).add(req_id).add(c.symbol).add("STK").empty().empty().add(0.0).empty().add("SMART");
    b.add("USD").add(c.symbol).add("NMS").add(c.symbol).add(c.con_id).add(c.min_tick).empty();  // 9-15
    b.add("ACTIVETIM,AD,ALERT,LMT,MKT,STP,STPLMT").add("SMART,NASDAQ,NYSE,ARCA,BATS").add(1).add(0);  // 16-19
    b.add(c.long_name).add(c.primary_exchange).empty().add(c.industry).empty().empty();  // 20-25
    b.add("US/Eastern").add(c.trading_hours).add(c.liquid_hours).empty().empty();        // 26-30
    // The 1 counts the pairs that follow; with a second pair it must become 2.
    b.add(1).add("ISIN").add("US0000000000");                                            // 31 + one pair
    b.add(1).empty().empty().add("26,26,26").empty().add("COMMON");                      // 32-37
    b.add("1").add("1").add("100");                                                      // 38-40
    b.add(0);                                                                            // 41
    return b.payload();
}

std::string contract_data_end(int req_id) {
    return MessageBuilder().add(in::CONTRACT_DATA_END).add(1).add(req_id).payload();
}

// shares and price describe this one fill, while filled and avg_fill_price are the order's running
// figures, so the order must be updated before the call. For a fill of 40 after one of 60, shares
// is 40 and o.filled is already 100. The execution time is a fixed text, the same for each fill.
std::string execution_data(int version, int req_id, const SimOrder& o, const std::string& exec_id, double shares,
                           double price) {
    MessageBuilder b;
    b.add(in::EXECUTION_DATA).add(req_id).add(o.order_id).add(o.con_id).add(o.symbol).add("STK").empty().add(0.0);
    b.empty().empty().add("SMART").add("USD").add(o.symbol).add("NMS");           // 8-13
    b.add(exec_id).add("20260105 10:00:00 US/Eastern").add(o.account).add("ISLAND");  // 14-17
    // Any action other than exactly "BUY" is reported as sold.
    b.add(o.action == "BUY" ? "BOT" : "SLD").add(format_decimal(shares)).add(price);  // 18-20
    b.add(o.perm_id).add(o.client_id).add(0).add(format_decimal(o.filled)).add(o.avg_fill_price);  // 21-25
    b.empty().empty().add(kMax).empty().add(2).add(false);                          // 26-31
    if (version >= 198) b.empty();
    return b.payload();
}

std::string execution_data_end(int req_id) {
    return MessageBuilder().add(in::EXECUTION_DATA_END).add(1).add(req_id).payload();
}

// exec_id must be the one given to execution_data(), as it ties the commission to its fill.
std::string commission_report(const std::string& exec_id, double commission) {
    return MessageBuilder()
        .add(in::COMMISSION_REPORT).add(1).add(exec_id).add(commission).add("USD").add(kMax).add(kMax).empty()
        .payload();
}

std::string tick_price(int req_id, int tick_type, double price, double size, int attr_mask) {
    return MessageBuilder().add(in::TICK_PRICE).add(6).add(req_id).add(tick_type).add(price).add(size).add(attr_mask)
        .payload();
}

std::string tick_size(int req_id, int tick_type, double size) {
    return MessageBuilder().add(in::TICK_SIZE).add(6).add(req_id).add(tick_type).add(size).payload();
}

std::string market_data_type(int req_id, int type) {
    return MessageBuilder().add(in::MARKET_DATA_TYPE).add(1).add(req_id).add(type).payload();
}

std::string market_depth(int req_id, const SimDepthRow& row) {
    return MessageBuilder().add(in::MARKET_DEPTH).add(1).add(req_id).add(row.position).add(row.operation)
        .add(row.side).add(row.price).add(row.size).payload();
}

// Differs from market_depth() in two places besides the message id: the market maker stands
// between position and operation, and the smart flag closes the message.
std::string market_depth_l2(int req_id, const SimDepthRow& row, bool smart) {
    return MessageBuilder().add(in::MARKET_DEPTH_L2).add(1).add(req_id).add(row.position).add(row.market_maker)
        .add(row.operation).add(row.side).add(row.price).add(row.size).add(smart).payload();
}

// Has no version field after the message id, unlike tick_price() and tick_size(), so the request
// id comes first. The time is in whole seconds, and an empty field closes the message.
std::string tick_by_tick_trade(int req_id, int tick_type, int64_t time_s, double price, double size, int mask,
                               const std::string& exchange) {
    return MessageBuilder().add(in::TICK_BY_TICK).add(req_id).add(tick_type).add(time_s).add(price).add(size)
        .add(mask).add(exchange).empty().payload();
}

}  // namespace tallyvox::sim::tws
