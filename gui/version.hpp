#pragma once
// The build label shown in the window title and answered by get_version; the build sets it
// from the release number and the source revision (top-level CMakeLists.txt).
namespace tallyvox::gui {
inline constexpr const char* kBuildLabel = TALLYVOX_BUILD_LABEL;
}
