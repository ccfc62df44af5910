#include "gui/shell/navigation.hpp"

namespace tallyvox::gui {

bool navigation_allowed(std::string_view uri) {
    if (!uri.starts_with(kPageOrigin)) return false;
    std::string_view rest = uri.substr(kPageOrigin.size());
    // "tallyvox://app.evil/..." or "tallyvox://app@host/" are other hosts.
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace tallyvox::gui
