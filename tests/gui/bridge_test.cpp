// The script bridge the page codes against, run in Node with a fake message channel.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "gui/shell/bridge_script.hpp"
#include "gui/shell/payload_delivery.hpp"

namespace tallyvox::gui {
namespace {

std::string temp_file(const std::string& text) {
    char path[] = "/tmp/tallyvox-bridge-XXXXXX.js";
    int fd = mkstemps(path, 3);
    if (fd < 0) return {};
    close(fd);
    std::ofstream(path) << text;
    return path;
}

// The harness also runs deliveries the program wrote, one script a line: payloads with every
// character the program text must escape, members unchanged, changed and gone, a payload that
// is no object, and a reload; it checks every listener call gets its payload exactly.
TEST(BridgeScript, KeepsTheInvokeAndListenContract) {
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
        scripts += delivery.script("state-update", payloads[i]) + "\n";
        expected += (i ? "," : "") + payloads[i];
    }
    expected += "]";
    const std::string bridge = temp_file(std::string(bridge_script()));
    const std::string delivered = temp_file(scripts);
    const std::string wanted = temp_file(expected);
    ASSERT_FALSE(bridge.empty() || delivered.empty() || wanted.empty());
    const std::string command = std::string("node ") + TALLYVOX_SOURCE_DIR + "/tests/gui/bridge_harness.js " + bridge +
                                " " + delivered + " " + wanted;
    const int status = std::system(command.c_str());
    for (const auto& path : {bridge, delivered, wanted}) std::remove(path.c_str());
    EXPECT_EQ(status, 0);
}

TEST(PayloadDelivery, SendsOnlyChangedMembersOnceThePageHoldsThem) {
    PayloadDelivery delivery;
    const std::string first = delivery.script("e", R"({"state":{"orders":[1,2],"prices":{"A":1}}})");
    EXPECT_NE(first.find(R"(["orders",[1,2]])"), std::string::npos) << first;
    const std::string second = delivery.script("e", R"({"state":{"orders":[1,2],"prices":{"A":2}}})");
    EXPECT_NE(second.find(R"(["orders"])"), std::string::npos) << second;
    EXPECT_NE(second.find(R"(["prices",{"A":2}])"), std::string::npos) << second;
    delivery.forget();
    const std::string third = delivery.script("e", R"({"state":{"orders":[1,2],"prices":{"A":2}}})");
    EXPECT_NE(third.find(R"(["orders",[1,2]])"), std::string::npos) << third;
    // A value that begins with the text the member had before is still a new value.
    delivery.script("f", R"({"s":{"n":1,"t":"a"}})");
    const std::string longer = delivery.script("f", R"({"s":{"n":12,"t":"a\"b"}})");
    EXPECT_NE(longer.find(R"([["n",12],["t","a\\"b"]])"), std::string::npos) << longer;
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

TEST(BridgeScript, ProgramTextsCarryJsonValuesAndQuotedErrors) {
    EXPECT_EQ(settle_call_script(7, true, R"({"a":1})"), R"(window.__tallyvoxBridge.settle(7,true,{"a":1});)");
    EXPECT_EQ(settle_call_script(8, false, "bad \"x\"</script>\n"),
              R"(window.__tallyvoxBridge.settle(8,false,"bad \"x\"</script>\n");)");
    EXPECT_EQ(dispatch_event_script("state-update", "null"),
              R"(window.__tallyvoxBridge.deliver("state-update",'null');)");
    EXPECT_EQ(dispatch_event_script("e", "{\"a\":\"x'\\\"\"}\r\n"),
              R"(window.__tallyvoxBridge.deliver("e",'{"a":"x\'\\""}\r\n');)");
    EXPECT_EQ(dispatch_event_script("e", std::string("a\0b", 3)), R"(window.__tallyvoxBridge.deliver("e",'a\x00b');)");
}

}  // namespace
}  // namespace tallyvox::gui
