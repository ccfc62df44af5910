/*
 * Builds the CSS rule for the page's font by filtering a preference list through an installed
 * check passed in by the caller; the fontconfig lookup here has the matching signature.
 */
#include "gui/shell/page_fonts.hpp"

#include <fontconfig/fontconfig.h>

#include <array>

namespace tallyvox::gui {

namespace {

constexpr std::array<std::string_view, 5> kPreferred = {"JetBrains Mono", "Fira Code", "SF Mono", "Cascadia Code",
                                                        "Consolas"};

}  // namespace

std::span<const std::string_view> preferred_page_fonts() { return kPreferred; }

std::string page_font_rule(std::span<const std::string_view> preferred,
                           const std::function<bool(std::string_view)>& installed) {
    std::string families;
    for (std::string_view family : preferred) {
        // Written into a CSS string as it is.
        if (family.find_first_of("\"\\\n") != std::string_view::npos || !installed(family)) continue;
        families += '"';
        families += family;
        families += "\", ";
    }
    // Each kept family brings its own trailing comma, so the list stays valid even when none is
    // kept: with only Fira Code installed the value is "Fira Code", monospace.
    return ":root { --page-font: " + families + "monospace; }";
}

bool font_family_installed(std::string_view family) {
    const std::string name(family);
    FcPattern* pattern = FcPatternBuild(nullptr, FC_FAMILY, FcTypeString, name.c_str(), nullptr);
    FcObjectSet* fields = FcObjectSetBuild(FC_FAMILY, nullptr);
    // Listing answers only fonts that are present, where a match would substitute the nearest one.
    FcFontSet* fonts = FcFontList(nullptr, pattern, fields);
    const bool found = fonts != nullptr && fonts->nfont > 0;
    if (fonts != nullptr) FcFontSetDestroy(fonts);
    FcObjectSetDestroy(fields);
    FcPatternDestroy(pattern);
    return found;
}

}  // namespace tallyvox::gui
