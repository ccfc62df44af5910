// The script bridge the page codes against, run in Node with a fake message channel.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "gui/shell/bridge_script.hpp"

namespace tallyvox::gui {
namespace {

TEST(BridgeScript, KeepsTheInvokeAndListenContract) {
    char path[] = "/tmp/tallyvox-bridge-XXXXXX.js";
    int fd = mkstemps(path, 3);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(path) << bridge_script();
    const std::string command = std::string("node ") + TALLYVOX_SOURCE_DIR + "/tests/gui/bridge_harness.js " + path;
    const int status = std::system(command.c_str());
    std::remove(path);
    EXPECT_EQ(status, 0);
}

TEST(BridgeScript, ProgramTextsCarryJsonValuesAndQuotedErrors) {
    EXPECT_EQ(settle_call_script(7, true, R"({"a":1})"), R"(window.__tallyvoxBridge.settle(7,true,{"a":1});)");
    EXPECT_EQ(settle_call_script(8, false, "bad \"x\"</script>\n"),
              R"(window.__tallyvoxBridge.settle(8,false,"bad \"x\"</script>\n");)");
    EXPECT_EQ(dispatch_event_script("state-update", "null"),
              R"(window.__tallyvoxBridge.dispatch("state-update",null);)");
}

}  // namespace
}  // namespace tallyvox::gui
