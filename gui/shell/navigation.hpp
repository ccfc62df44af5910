#pragma once
// The web view shows the program's own pages only.
#include <string_view>

namespace tallyvox::gui {

// The page's origin: its assets are served from tallyvox://app/.
inline constexpr std::string_view kPageScheme = "tallyvox";
inline constexpr std::string_view kPageOrigin = "tallyvox://app";
inline constexpr std::string_view kPageUri = "tallyvox://app/index.html";

// True only for addresses under the page's own origin.
bool navigation_allowed(std::string_view uri);

}  // namespace tallyvox::gui
