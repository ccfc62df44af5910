#pragma once
// The build label shown in the window title and answered by get_version.
namespace tallyvox::gui {
inline constexpr const char* kBuildLabel = "0.9.309 (0636e354)";
}
