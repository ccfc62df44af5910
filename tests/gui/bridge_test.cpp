// The script bridge the page codes against, run in Node with a fake message channel.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui/shell/bridge_script.hpp"
#include "gui/shell/page_arguments.hpp"
#include "core/state.hpp"
#include "gui/shell/state_delivery.hpp"

namespace tallyvox::gui {
namespace {

// A page call as one line for the harness: {"body": ..., "args": [[name, value], ...]}.
std::string call_line(const PageCall& call) {
    nlohmann::json args = nlohmann::json::array();
    for (const auto& [name, value] : call.arguments) {
        if (const auto* number = std::get_if<double>(&value)) {
            args.push_back({name, *number});
        } else {
            args.push_back({name, std::get<std::string>(value)});
        }
    }
    return nlohmann::json{{"body", call.body}, {"args", args}}.dump() + "\n";
}

std::string temp_file(const std::string& text) {
    char path[] = "/tmp/tallyvox-bridge-XXXXXX.js";
    int fd = mkstemps(path, 3);
    if (fd < 0) return {};
    close(fd);
    std::ofstream(path) << text;
    return path;
}

// The harness runs the calls the program makes, as WebKit runs them: the body as an async
// function of the argument names. Answers settle invocations; deliveries carry payloads with
// every character a script text would have to escape, members unchanged, changed and gone, and
// a payload that is no object; every listener call gets its payload exactly.
TEST(BridgeScript, KeepsTheInvokeAndListenContract) {
    const std::string answers = call_line(settle_call(2, false, "Not connected")) +
                                call_line(settle_call(1, true, R"x("0.9.309 (0636e354)")x")) +
                                call_line(settle_call(1, true, R"("again")")) +
                                call_line(settle_call(3, true, R"({"connected":false,"account":null,"state":null})")) +
                                call_line(settle_call(4, false, "bad \"x\"</script>\n\u2028'")) +
                                call_line(settle_call(5, true, "{broken"));
    const std::vector<std::string> payloads = {
        R"({"state":{"t":"it's \"q\" \\ back\\slash \n \u2028 é","n":[1,null,true],"o":{"k":1}}})",
        R"({"state":{"t":"it's \"q\" \\ back\\slash \n \u2028 é","n":[1,null,false],"o":{"k":1}}})",
        R"({"state":{"n":[1,null,false],"o":{"k":2},"new":"x"},"extra":5})",
        R"([1,2])",
        R"({"state":{"n":[1,null,false],"o":{"k":2},"new":"x"},"extra":5})",
    };
    std::string scripts;
    std::string expected = "[";
    for (size_t i = 0; i < payloads.size(); ++i) {
        scripts += call_line(deliver_call("state-update", payloads[i]));
        expected += (i ? "," : "") + payloads[i];
    }
    expected += "]";
    const std::string bridge = temp_file(std::string(bridge_script()));
    const std::string answered = temp_file(answers);
    const std::string delivered = temp_file(scripts);
    const std::string wanted = temp_file(expected);
    ASSERT_FALSE(bridge.empty() || answered.empty() || delivered.empty() || wanted.empty());
    // The page posts to the script message handler, or through the page channel's function
    // where the program's module gave it one.
    for (const char* post_by : {"handler", "channel"}) {
        const std::string command = std::string("node ") + TALLYVOX_SOURCE_DIR + "/tests/gui/bridge_harness.js " +
                                    bridge + " " + answered + " " + delivered + " " + wanted + " " + post_by;
        EXPECT_EQ(std::system(command.c_str()), 0) << post_by;
    }
    for (const auto& path : {bridge, answered, delivered, wanted}) std::remove(path.c_str());
}

// The payload text a delivery call carries.
std::string carried(const PageCall& call) {
    for (const auto& [name, value] : call.arguments) {
        if (name == "json") return std::get<std::string>(value);
    }
    return {};
}

std::string write_lines(const std::string& text) {
    return temp_file(text);
}

events::PriceUpdate quote(const std::string& symbol, double bid) {
    PriceQuote q;
    q.symbol = symbol;
    q.bid = bid;
    q.ask = bid + 0.01;
    q.last = bid;
    return events::PriceUpdate{q};
}

Order order(const std::string& code, const std::string& symbol) {
    Order o;
    o.orderCode = code;
    o.orderId = code + "-id";
    o.instrument = symbol;
    o.status = OrderStatus::Working;
    return o;
}

// A session of state updates run through the delivery and the page's bridge, step by step, with
// what every listener must then hold: the state's whole text, parts unchanged being the very
// values held before; or nothing, a console error and a request for the whole state, after
// which the whole state recovers the page.
TEST(StateDelivery, ListenersGetCompleteStatesInOrderAcrossPartsReloadsAndBrokenUpdates) {
    using Path = std::vector<std::string>;
    nlohmann::json steps = nlohmann::json::array();
    auto step = [&](const std::string& name, const std::optional<PageCall>& call, const std::optional<std::string>& expect,
                    std::vector<Path> same = {}, std::vector<Path> changed = {}, bool reload = false) {
        ASSERT_TRUE(call.has_value()) << name;
        nlohmann::json line = nlohmann::json::parse(call_line(*call));
        steps.push_back({{"name", name}, {"call", line}, {"expect", expect ? nlohmann::json(*expect) : nullptr},
                         {"same", same}, {"changed", changed}, {"reload", reload}});
    };
    AppState s;
    Account a;
    a.id = "A";
    s.apply(events::Accounts{a, {a}});
    s.apply(events::Orders{"A", {order("O1", "AAPL"), order("O2", "MSFT")}});
    for (const char* symbol : {"AAPL", "MSFT", "IBM", "__proto__"}) s.apply(quote(symbol, 10));
    StateDelivery delivery;

    step("the first state", delivery.call(s.take_update()), s.to_json());
    s.apply(quote("AAPL", 11));
    step("a quote", delivery.call(s.take_update()), s.to_json(), {{"orders"}, {"accounts"}, {"prices", "MSFT"}, {"prices", "__proto__"}},
         {{"prices"}, {"prices", "AAPL"}});
    s.apply(events::Orders{"A", {order("O3", "IBM")}});
    step("orders", delivery.call(s.take_update()), s.to_json(), {{"prices"}, {"current_account"}}, {{"orders"}});
    s.apply(quote("NEW", 1));
    step("a new symbol", delivery.call(s.take_update()), s.to_json(), {{"orders"}, {"prices", "AAPL"}}, {{"prices"}});
    s.apply(quote("IBM", 12));
    (void)delivery.call(s.take_update());  // lost on its way
    s.apply(quote("IBM", 13));
    step("an update after a lost one", delivery.call(s.take_update()), std::nullopt);
    step("the whole state asked for", delivery.resend(), s.to_json(), {}, {{"orders"}, {"prices"}});
    s.apply(quote("MSFT", 14));
    step("a quote after recovering", delivery.call(s.take_update()), s.to_json(), {{"orders"}, {"prices", "IBM"}});

    // Several updates made in one turn of the main loop travel in one call, with another event
    // between them; each listener still gets each state, in order.
    std::vector<PageCall> turn;
    std::vector<std::string> states;
    for (double bid : {20.0, 21.0, 22.0}) {
        s.apply(quote("AAPL", bid));
        turn.push_back(*delivery.call(s.take_update()));
        states.push_back(s.to_json());
        if (bid == 21.0) turn.push_back(deliver_call("hotkeys-updated", "[]"));
    }
    steps.push_back({{"name", "three updates in one call"}, {"call", nlohmann::json::parse(call_line(deliveries_call(turn)))},
                     {"expect", states}, {"same", {Path{"orders"}, Path{"prices", "MSFT"}}}, {"changed", nlohmann::json::array()},
                     {"reload", false}});

    // A reload: an update made for the old page arrives at the new one, then the whole state.
    s.apply(quote("MSFT", 15));
    const auto for_old_page = delivery.call(s.take_update());
    delivery.forget();
    step("an update for the page before the reload", for_old_page, std::nullopt, {}, {}, true);
    s.apply(quote("AAPL", 16));
    step("the first update after the reload", delivery.call(s.take_update()), s.to_json());
    s.apply(quote("AAPL", 17));
    step("a quote after the reload", delivery.call(s.take_update()), s.to_json(), {{"orders"}, {"prices", "MSFT"}});

    // Updates no program would send: each reaches nobody, and the whole state recovers.
    const std::vector<std::string> broken = {
        "",
        "{",
        "null",
        "[]",
        R"({"seq":50,"base":0})",
        R"({"seq":50,"base":0,"parts":"x"})",
        R"({"seq":"50","base":0,"parts":[]})",
        R"({"seq":50,"base":999,"parts":[]})",
        R"({"seq":50,"base":0,"parts":[["prices",7,1]]})",
        R"({"seq":50,"base":0,"parts":[[5,0,1]]})",
        R"({"seq":50,"base":0,"parts":[null]})",
        R"({"seq":50,"base":0,"parts":[["prices",1,"x",[]]]})",
        R"({"seq":50,"base":0,"parts":[["prices",1,null,[["A"]]]]})",
        R"({"seq":50,"base":0,"parts":[["prices",1,["A"],[]]]})",
        R"({"seq":50,"base":0,"parts":[["prices",1,null,{"A":1}]]})",
    };
    for (const auto& text : broken) {
        step("broken: " + text, deliver_state_call(kStateUpdateEvent, text), std::nullopt);
        step("the whole state after " + text, delivery.resend(), s.to_json());
    }
    const std::string current = carried(*delivery.resend());
    const auto seq = nlohmann::json::parse(current)["seq"].get<uint64_t>();
    step("the whole state again", deliver_state_call(kStateUpdateEvent, current), s.to_json());
    for (const auto& text : {
             R"({"seq":)" + std::to_string(seq + 1) + R"(,"base":)" + std::to_string(seq) +
                 R"(,"parts":[["prices",1,null,[["NEVER-SENT",{}]]]]})",
             R"({"seq":)" + std::to_string(seq + 1) + R"(,"base":)" + std::to_string(seq) +
                 R"(,"parts":[["prices",1,["AAPL","GONE"],[]]]})",
         }) {
        step("refers to what was never sent: " + text, deliver_state_call(kStateUpdateEvent, text), std::nullopt);
        step("the whole state after " + text, delivery.resend(), s.to_json());
    }

    std::string lines;
    for (const auto& line : steps) lines += line.dump() + "\n";
    const std::string bridge = temp_file(std::string(bridge_script()));
    const std::string stepped = write_lines(lines);
    ASSERT_FALSE(bridge.empty() || stepped.empty());
    const std::string command = std::string("node ") + TALLYVOX_SOURCE_DIR + "/tests/gui/state_bridge_harness.js " +
                                bridge + " " + stepped;
    const int status = std::system(command.c_str());
    for (const auto& path : {bridge, stepped}) std::remove(path.c_str());
    EXPECT_EQ(status, 0);
}

// A quote costs its own entry on the way to the page, whatever the number of orders.
TEST(StateDelivery, AQuoteTravelsAsItsSymbolsEntryOnly) {
    AppState s;
    std::vector<Order> orders;
    for (int i = 0; i < 1000; ++i) orders.push_back(order("O" + std::to_string(i), "SYM" + std::to_string(i % 20)));
    s.apply(events::Orders{"", std::move(orders)});
    for (int i = 0; i < 20; ++i) s.apply(quote("SYM" + std::to_string(i), 10 + i));
    StateDelivery delivery;
    const std::string whole = carried(*delivery.call(s.take_update()));
    EXPECT_GT(whole.size(), 100000u);
    s.apply(quote("SYM7", 99));
    const std::string update = carried(*delivery.call(s.take_update()));
    EXPECT_LT(update.size(), 300u) << update;
    EXPECT_NE(update.find(R"([["prices",1,null,[["SYM7",{)"), std::string::npos) << update;
}

// The page compiles a function text once and keeps it: what changes from call to call goes in
// the arguments, never into the text.
TEST(BridgeScript, CallsKeepOneFunctionTextWhateverTheyCarry) {
    StateDelivery delivery;
    AppState state;
    const std::vector<PageCall> calls = {
        settle_call(7, true, R"({"a":1})"),
        settle_call(8, false, "bad"),
        deliver_call("state-update", "null"),
        deliver_call("e", R"({"a":2})"),
        *delivery.call(state.take_update()),
        deliver_state_call("hotkeys-updated", R"({"seq":1,"base":0,"parts":[]})"),
        deliveries_call({deliver_call("e", "1"), deliver_call("hotkeys-updated", "null")}),
    };
    std::set<std::string_view> bodies;
    for (const auto& call : calls) {
        bodies.insert(call.body);
        for (const char* value : {"state-update", "hotkeys-updated", "\"n\"", "bad", "true", "7", "8"}) {
            EXPECT_EQ(call.body.find(value), std::string_view::npos) << call.body;
        }
    }
    EXPECT_EQ(bodies.size(), 4u);
}

TEST(PageArguments, CarryNumbersAndTextsWithBrokenTextsMended) {
    const PageCall call{"f(id, text, broken)", "f", {{"id", 42.0},
                                                {"text", std::string("{\"t\":\"\u00e9 '\\\"\"}")},
                                                {"broken", std::string("a\xff\0b", 4)}}};
    GVariant* arguments = page_arguments(call);
    ASSERT_TRUE(g_variant_is_of_type(arguments, G_VARIANT_TYPE_VARDICT));
    ASSERT_EQ(g_variant_n_children(arguments), 3u);
    const char* names[] = {"id", "text", "broken"};
    for (gsize i = 0; i < 3; ++i) {
        const char* name = nullptr;
        GVariant* value = nullptr;
        g_variant_get_child(arguments, i, "{&sv}", &name, &value);
        EXPECT_STREQ(name, names[i]);
        if (i == 0) {
            EXPECT_EQ(g_variant_get_double(value), 42.0);
        } else {
            const std::string text = g_variant_get_string(value, nullptr);
            EXPECT_EQ(text, i == 1 ? "{\"t\":\"\u00e9 '\\\"\"}" : "a\uFFFD\uFFFDb");
        }
        g_variant_unref(value);
    }
    g_variant_unref(arguments);

    // As a page channel message's parameters: the same values in the same order.
    GVariant* tuple = g_variant_ref_sink(page_argument_tuple(call));
    EXPECT_STREQ(g_variant_get_type_string(tuple), "(dss)");
    double id = 0;
    const char* text = nullptr;
    const char* broken = nullptr;
    g_variant_get(tuple, "(d&s&s)", &id, &text, &broken);
    EXPECT_EQ(id, 42.0);
    EXPECT_STREQ(text, "{\"t\":\"\u00e9 '\\\"\"}");
    EXPECT_STREQ(broken, "a\uFFFD\uFFFDb");
    g_variant_unref(tuple);
}

// Gathered deliveries travel as one JSON text, whatever their events and payloads hold: each
// reaches the page as it would alone, broken UTF-8 mended as in any other text.
TEST(PageArguments, GatheredDeliveriesTravelAsOneReadableText) {
    const PageCall call = deliveries_call({deliver_call("e", "{\"t\":\"q\\\" \\\\ \u2028\"}"),
                                           deliver_state_call("state-update", std::string("a\xff\"\n\\", 5)),
                                           deliver_call("</script>", "")});
    ASSERT_EQ(call.arguments.size(), 1u);
    const auto batch = nlohmann::json::parse(std::get<std::string>(call.arguments[0].second));
    EXPECT_EQ(batch, nlohmann::json::parse(R"(["plain","e","{\"t\":\"q\\\" \\\\ \u2028\"}",)"
                                           R"("state","state-update","a\uFFFD\"\n\\","plain","</script>",""])"));
}

}  // namespace
}  // namespace tallyvox::gui
