/*
 * Applies the view, context and process settings and reads each result back, through WebKit's own
 * getters or from the environment. The view and context tests share a fixture that needs a
 * display, while the process test runs without one. Settings and contexts are made new for each
 * check and released after it, but the environment belongs to the whole process, so that test has
 * to put it in a known state itself.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>

#include "gui/shell/view_settings.hpp"

namespace tallyvox::gui {
namespace {

// WebKit's settings read the display's font settings: the test runs under a private X server.
class ViewSettings : public testing::Test {
protected:
    // gtk_init_check returns false where gtk_init would end the program, and a fatal failure in
    // SetUp skips the test body, so a missing display shows up as a named failure.
    void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
};

// The getters return booleans and an enum; casting each to int lets one table hold them all. The
// lambdas capture nothing, which is what allows them to convert to a plain function pointer.
struct Choice {
    const char* name;
    int (*read)(WebKitSettings*);
    int expected;
};

TEST_F(ViewSettings, DrawOnTheCpuWithoutWhatThePageNeverUses) {
    const Choice choices[] = {
        {"hardware acceleration", [](WebKitSettings* s) { return int(webkit_settings_get_hardware_acceleration_policy(s)); },
         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER},
        {"windows opened by script", [](WebKitSettings* s) { return int(webkit_settings_get_javascript_can_open_windows_automatically(s)); }, 0},
        {"developer extras", [](WebKitSettings* s) { return int(webkit_settings_get_enable_developer_extras(s)); }, 0},
        {"media", [](WebKitSettings* s) { return int(webkit_settings_get_enable_media(s)); }, 0},
        {"media source", [](WebKitSettings* s) { return int(webkit_settings_get_enable_mediasource(s)); }, 0},
        {"media stream", [](WebKitSettings* s) { return int(webkit_settings_get_enable_media_stream(s)); }, 0},
        {"encrypted media", [](WebKitSettings* s) { return int(webkit_settings_get_enable_encrypted_media(s)); }, 0},
        {"web audio", [](WebKitSettings* s) { return int(webkit_settings_get_enable_webaudio(s)); }, 0},
        {"WebGL", [](WebKitSettings* s) { return int(webkit_settings_get_enable_webgl(s)); }, 0},
        {"WebRTC", [](WebKitSettings* s) { return int(webkit_settings_get_enable_webrtc(s)); }, 0},
        {"JavaScript", [](WebKitSettings* s) { return int(webkit_settings_get_enable_javascript(s)); }, 1},
    };
    WebKitSettings* settings = webkit_settings_new();
    apply_view_settings(settings, false);
    // A wrong setting does not stop the loop, so one run names all that differ.
    for (const auto& choice : choices) EXPECT_EQ(choice.read(settings), choice.expected) << choice.name;
    g_object_unref(settings);
}

TEST_F(ViewSettings, PageConsoleReachesStandardOutputOnlyWhenAsked) {
    for (bool page_console : {false, true}) {
        WebKitSettings* settings = webkit_settings_new();
        apply_view_settings(settings, page_console);
        EXPECT_EQ(bool(webkit_settings_get_enable_write_console_messages_to_stdout(settings)), page_console);
        g_object_unref(settings);
    }
}

// The DMABUF renderer is off unless the environment already chose, either way.
TEST(ProcessSettings, TheDmabufRendererIsOffUnlessTheEnvironmentChose) {
    // A null given means the variable is unset, and then "1" is expected. A "0" must stay "0": the
    // user's choice wins even when it turns the renderer on.
    const struct {
        const char* given;
        const char* expected;
    } cases[] = {{nullptr, "1"}, {"0", "0"}, {"1", "1"}};
    for (const auto& c : cases) {
        // The final 1 makes setenv overwrite what the previous case left behind.
        if (c.given) setenv("WEBKIT_DISABLE_DMABUF_RENDERER", c.given, 1); else unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
        apply_process_settings();
        const char* now = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
        // EXPECT_STREQ below needs a value to compare, so an unset variable ends the test here.
        ASSERT_NE(now, nullptr) << (c.given ? c.given : "unset");
        EXPECT_STREQ(now, c.expected) << (c.given ? c.given : "unset");
    }
    // Later tests in this process start with the variable unset.
    unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
}

TEST_F(ViewSettings, TheContextKeepsNoResourceCache) {
    WebKitWebContext* context = webkit_web_context_new();
    apply_context_settings(context);
    // The document viewer model is the one in which WebKit turns its cache off.
    EXPECT_EQ(webkit_web_context_get_cache_model(context), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    g_object_unref(context);
}

}  // namespace
}  // namespace tallyvox::gui
