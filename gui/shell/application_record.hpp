#pragma once
// What the desktop is told about the program: the name its windows carry, the identifier a
// desktop matches them to its launcher by, and the icon. The icon images are built into the
// program as resources under the identifier's path.
#include <array>
#include <string_view>

namespace tallyvox::gui {

struct ApplicationRecord {
    std::string_view product_name = "tallyvox";
    std::string_view identifier = "com.lanternix.tallyvox";
    std::array<std::string_view, 3> icons = {
        "/com/lanternix/tallyvox/icons/32x32.png",
        "/com/lanternix/tallyvox/icons/128x128.png",
        "/com/lanternix/tallyvox/icons/256x256.png",
    };
};

}  // namespace tallyvox::gui
