#pragma once
// The page's font, chosen by the program from the families this machine has. A family the page
// names but the machine lacks costs the web process a font lookup that fails for every size and
// weight on the page, and those failures held the first page load back by about 100 ms; the
// page itself therefore names only the generic family, and the program tells it the rest.
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace tallyvox::gui {

// The families the page's text prefers, best first; the generic monospace follows them.
std::span<const std::string_view> preferred_page_fonts();

// The rule that sets the page's font variable: the installed ones of `preferred`, in order,
// then monospace.
std::string page_font_rule(std::span<const std::string_view> preferred,
                           const std::function<bool(std::string_view)>& installed);

// Whether fontconfig knows a font of this family.
bool font_family_installed(std::string_view family);

}  // namespace tallyvox::gui
