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
#include "gui/shell/payload_delivery.hpp"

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
// every character a script text would have to escape, members unchanged, changed and gone, a
// payload that is no object, and a reload; every listener call gets its payload exactly.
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
    PayloadDelivery delivery;
    std::string scripts;
    std::string expected = "[";
    for (size_t i = 0; i < payloads.size(); ++i) {
        if (i == 4) delivery.forget();
        scripts += call_line(delivery.call("state-update", payloads[i]));
        expected += (i ? "," : "") + payloads[i];
    }
    expected += "]";
    const std::string bridge = temp_file(std::string(bridge_script()));
    const std::string answered = temp_file(answers);
    const std::string delivered = temp_file(scripts);
    const std::string wanted = temp_file(expected);
    ASSERT_FALSE(bridge.empty() || answered.empty() || delivered.empty() || wanted.empty());
    const std::string command = std::string("node ") + TALLYVOX_SOURCE_DIR + "/tests/gui/bridge_harness.js " + bridge +
                                " " + answered + " " + delivered + " " + wanted;
    const int status = std::system(command.c_str());
    for (const auto& path : {bridge, answered, delivered, wanted}) std::remove(path.c_str());
    EXPECT_EQ(status, 0);
}

// The payload text a delivery call carries.
std::string carried(const PageCall& call) {
    for (const auto& [name, value] : call.arguments) {
        if (name == "json") return std::get<std::string>(value);
    }
    return {};
}

TEST(PayloadDelivery, SendsOnlyChangedMembersOnceThePageHoldsThem) {
    PayloadDelivery delivery;
    const std::string first = carried(delivery.call("e", R"({"state":{"orders":[1,2],"prices":{"A":1}}})"));
    EXPECT_NE(first.find(R"(["orders",[1,2]])"), std::string::npos) << first;
    const std::string second = carried(delivery.call("e", R"({"state":{"orders":[1,2],"prices":{"A":2}}})"));
    EXPECT_NE(second.find(R"(["orders"])"), std::string::npos) << second;
    EXPECT_NE(second.find(R"(["prices",{"A":2}])"), std::string::npos) << second;
    delivery.forget();
    const std::string third = carried(delivery.call("e", R"({"state":{"orders":[1,2],"prices":{"A":2}}})"));
    EXPECT_NE(third.find(R"(["orders",[1,2]])"), std::string::npos) << third;
    // A value that begins with the text the member had before is still a new value.
    delivery.call("f", R"({"s":{"n":1,"t":"a"}})");
    const std::string longer = carried(delivery.call("f", R"({"s":{"n":12,"t":"a\"b"}})"));
    EXPECT_NE(longer.find(R"([["n",12],["t","a\"b"]])"), std::string::npos) << longer;
}

TEST(PayloadDelivery, SplitsObjectsWhateverTheirStringsHold) {
    using Members = std::vector<std::pair<std::string_view, std::string_view>>;
    struct Case {
        std::string text;
        bool ok;
        Members members;
    };
    const std::vector<Case> cases = {
        {R"({})", true, {}},
        {R"( { "a" : 1 , "b":"x\"}{" ,"c":{"d":[1,{"e":"]"}]},"f":"x\\"} )", true,
         {{R"("a")", "1"}, {R"("b")", R"("x\"}{")"}, {R"("c")", R"({"d":[1,{"e":"]"}]})"}, {R"("f")", R"("x\\")"}}},
        {R"({"a":1)", false, {}},
        {R"([1])", false, {}},
        {R"({"a" 1})", false, {}},
        {R"({"a":"x\"})", false, {}},
        {R"({"a":})", false, {}},
        {R"({"a":1} x)", false, {}},
    };
    for (const auto& c : cases) {
        Members members;
        EXPECT_EQ(split_object(c.text, members), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(members, c.members) << c.text;
        }
    }
}

// The page compiles a function text once and keeps it: what changes from call to call goes in
// the arguments, never into the text.
TEST(BridgeScript, CallsKeepOneFunctionTextWhateverTheyCarry) {
    PayloadDelivery delivery;
    const std::vector<PageCall> calls = {
        settle_call(7, true, R"({"a":1})"),
        settle_call(8, false, "bad"),
        deliver_call("state-update", "null"),
        deliver_call("e", R"({"a":2})"),
        delivery.call("state-update", R"({"state":{"n":1}})"),
        delivery.call("state-update", R"({"state":{"n":2}})"),
        delivery.call("hotkeys-updated", "null"),
    };
    std::set<std::string_view> bodies;
    for (const auto& call : calls) {
        bodies.insert(call.body);
        for (const char* value : {"state-update", "hotkeys-updated", "\"n\"", "bad", "true", "7", "8"}) {
            EXPECT_EQ(call.body.find(value), std::string_view::npos) << call.body;
        }
    }
    EXPECT_EQ(bodies.size(), 3u);
}

TEST(PageArguments, CarryNumbersAndTextsWithBrokenTextsMended) {
    const PageCall call{"f(id, text, broken)", {{"id", 42.0},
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
}

}  // namespace
}  // namespace tallyvox::gui
