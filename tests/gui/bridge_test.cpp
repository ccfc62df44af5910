// The script bridge the page codes against, run in Node with a fake message channel.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "gui/shell/bridge_script.hpp"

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

// The harness also runs a delivery the program wrote, of a payload with every character the
// program text must escape, and checks the listener gets that very payload.
TEST(BridgeScript, KeepsTheInvokeAndListenContract) {
    const std::string payload = R"({"state":{"t":"it's \"q\" \\ back\\slash \n \u2028 é","n":[1,null,true]}})";
    const std::string bridge = temp_file(std::string(bridge_script()));
    const std::string delivery = temp_file(dispatch_event_script("state-update", payload));
    const std::string expected = temp_file(payload);
    ASSERT_FALSE(bridge.empty() || delivery.empty() || expected.empty());
    const std::string command = std::string("node ") + TALLYVOX_SOURCE_DIR + "/tests/gui/bridge_harness.js " + bridge +
                                " " + delivery + " " + expected;
    const int status = std::system(command.c_str());
    for (const auto& path : {bridge, delivery, expected}) std::remove(path.c_str());
    EXPECT_EQ(status, 0);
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
