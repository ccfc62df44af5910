/*
 * Checks that navigation is allowed for the page's own origin alone, whatever path or fragment
 * follows it.
 */
#include <gtest/gtest.h>

#include "gui/shell/navigation.hpp"

namespace tallyvox::gui {
namespace {

TEST(Navigation, OnlyThePagesOwnOriginLoads) {
    // Two of the refused addresses begin with the very text of the allowed origin but name another
    // host, so comparing prefixes would let them through.
    const std::pair<const char*, bool> cases[] = {
        {"tallyvox://app/index.html", true},
        {"tallyvox://app/", true},
        {"tallyvox://app", true},
        {"tallyvox://app/index.html#orders", true},
        {"tallyvox://app.example.com/index.html", false},
        {"tallyvox://app@example.com/", false},
        {"tallyvox://other/index.html", false},
        {"https://example.com/", false},
        {"file:///etc/passwd", false},
        {"about:blank", false},
        {"javascript:alert(1)", false},
        {"data:text/html,<p>x</p>", false},
        {"", false},
    };
    for (const auto& [uri, allowed] : cases) EXPECT_EQ(navigation_allowed(uri), allowed) << uri;
}

}  // namespace
}  // namespace tallyvox::gui
