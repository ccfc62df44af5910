// The page's font: the program names only the families this machine has, and the page names
// none of its own.
#include <gtest/gtest.h>
#include <fontconfig/fontconfig.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gui/shell/page_fonts.hpp"

namespace tallyvox::gui {
namespace {

TEST(PageFonts, TheRuleNamesTheInstalledFamiliesInOrderThenMonospace) {
    const std::vector<std::string_view> preferred = {"Alpha Mono", "Beta Code", "Gamma"};
    const struct {
        std::set<std::string_view> installed;
        const char* rule;
    } cases[] = {
        {{}, ":root { --page-font: monospace; }"},
        {{"Beta Code"}, ":root { --page-font: \"Beta Code\", monospace; }"},
        {{"Gamma", "Alpha Mono"}, ":root { --page-font: \"Alpha Mono\", \"Gamma\", monospace; }"},
        {{"Alpha Mono", "Beta Code", "Gamma"}, ":root { --page-font: \"Alpha Mono\", \"Beta Code\", \"Gamma\", monospace; }"},
        {{"Delta"}, ":root { --page-font: monospace; }"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(page_font_rule(preferred, [&](std::string_view family) { return c.installed.count(family) > 0; }),
                  c.rule);
    }
}

TEST(PageFonts, AFamilyThatWouldBreakTheRuleIsLeftOut) {
    const std::vector<std::string_view> preferred = {"Quote\" Mono", "Back\\slash", "Plain"};
    EXPECT_EQ(page_font_rule(preferred, [](std::string_view) { return true; }),
              ":root { --page-font: \"Plain\", monospace; }");
}

TEST(PageFonts, InstalledIsWhatFontconfigLists) {
    FcPattern* all = FcPatternCreate();
    FcObjectSet* fields = FcObjectSetBuild(FC_FAMILY, nullptr);
    FcFontSet* fonts = FcFontList(nullptr, all, fields);
    ASSERT_TRUE(fonts != nullptr && fonts->nfont > 0) << "this machine has fonts";
    FcChar8* family = nullptr;
    ASSERT_EQ(FcPatternGetString(fonts->fonts[0], FC_FAMILY, 0, &family), FcResultMatch);
    EXPECT_TRUE(font_family_installed(reinterpret_cast<const char*>(family))) << family;
    FcFontSetDestroy(fonts);
    FcObjectSetDestroy(fields);
    FcPatternDestroy(all);
    EXPECT_FALSE(font_family_installed("No Such Family Tallyvox 7f3a"));
}

// Each family named in the page's styles that the machine lacks is looked up, and fails, for
// every size and weight the page draws.
TEST(PageFonts, ThePageNamesNoFamilyOfItsOwn) {
    std::ifstream in(std::string(TALLYVOX_SOURCE_DIR) + "/gui/ui/styles.css");
    std::stringstream css;
    css << in.rdbuf();
    const std::string text = css.str();
    const std::regex declaration("font-family\\s*:\\s*([^;]*);");
    int count = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), declaration), end; it != end; ++it, ++count) {
        const std::string value = (*it)[1].str();
        EXPECT_TRUE(value == "inherit" || value == "var(--page-font, monospace)") << value;
    }
    EXPECT_GT(count, 0);
    const std::regex shorthand("\\bfont\\s*:");
    EXPECT_FALSE(std::regex_search(text, shorthand)) << "the font shorthand names a family";
}

// Fontconfig keeps its configuration for the life of the process; handing it back at the end
// keeps the leak checker of the sanitizer build to the program's own memory.
class FontconfigEnvironment : public ::testing::Environment {
public:
    void TearDown() override { FcFini(); }
};
const auto* const kFontconfig = ::testing::AddGlobalTestEnvironment(new FontconfigEnvironment);

}  // namespace
}  // namespace tallyvox::gui
