// The page as the program serves it: the bytes of gui/ui after decompression, their types,
// and a policy that admits exactly our inline scripts.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "gui/shell/assets.hpp"

namespace tallyvox::gui {
namespace {

// A file that cannot be opened reads as empty text, so the comparison with the served bytes is
// what reports it.
std::string source_file(const std::string& name) {
    std::ifstream in(std::string(TALLYVOX_SOURCE_DIR) + "/gui/ui/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The 32-byte digest encodes to 44 characters plus the terminating NUL that EVP_EncodeBlock
// writes, which fits in 64; the returned length leaves the NUL out.
std::string sha256_base64(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char b64[64];
    int n = EVP_EncodeBlock(b64, digest, sizeof digest);
    return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

TEST(PageAssets, ServesTheSourceBytesWithTheirTypes) {
    const std::pair<const char*, const char*> cases[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"styles.css", "text/css; charset=utf-8"},
        {"main.js", "text/javascript; charset=utf-8"},
    };
    for (const auto& [name, type] : cases) {
        auto asset = find_page_asset(std::string("/") + name);
        ASSERT_TRUE(asset) << name;
        EXPECT_EQ(asset->bytes, source_file(name)) << name;
        EXPECT_EQ(asset->content_type, type) << name;
    }
    // The bare root path is an alias for index.html.
    EXPECT_EQ(find_page_asset("/")->bytes, source_file("index.html"));
}

// A module script is refused unless served with a script type; every one of them must be there.
TEST(PageAssets, ServesEveryScriptModuleAsScript) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(TALLYVOX_SOURCE_DIR) + "/gui/ui")) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".js") continue;
        ++count;
        auto asset = find_page_asset("/" + name);
        ASSERT_TRUE(asset) << name;
        EXPECT_EQ(asset->bytes, source_file(name)) << name;
        EXPECT_EQ(asset->content_type, "text/javascript; charset=utf-8") << name;
    }
    // Guards against an empty listing, with which the loop above would pass without checking
    // anything.
    EXPECT_GT(count, 1) << "the page is made of modules";
    EXPECT_FALSE(find_page_asset("/package.json")) << "only the page's own assets are served";
}

TEST(PageAssets, StoresThemCompressed) {
    for (const auto& packed : packed_page_assets()) {
        EXPECT_LT(packed.packed_size, packed.size) << packed.path;
    }
}

TEST(PageAssets, UnknownPathsAreNotServed) {
    // Near misses: a cut extension, a parent step, the source folder's own name, a missing leading
    // slash and a file that is no page asset.
    for (const char* path : {"/index.htm", "/../index.html", "/ui/main.js", "index.html/", "/config.toml"}) {
        EXPECT_FALSE(find_page_asset(path)) << path;
    }
}

TEST(PageAssets, PolicyAdmitsTheInlineScriptsByHash) {
    const std::string policy(page_content_security_policy());
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(policy.rfind("default-src 'self'; style-src 'self' 'unsafe-inline';", 0), 0u) << policy;

    const std::string html = source_file("index.html");
    // [\s\S] also matches line breaks, which a dot would not, and the lazy *? stops at the first
    // closing tag. Script tags with attributes, such as a src, do not match.
    const std::regex inline_script("<script>([\\s\\S]*?)</script>");
    int count = 0;
    for (std::sregex_iterator it(html.begin(), html.end(), inline_script), end; it != end; ++it, ++count) {
        // The browser hashes the exact text between the tags, so one changed space in the inline
        // script needs a new hash in the policy.
        const std::string hash = "'sha256-" + sha256_base64((*it)[1].str()) + "'";
        EXPECT_NE(policy.find(hash), std::string::npos) << policy;
    }
    EXPECT_GE(count, 1) << "the page's version script is inline";
    // Checks that a hash directly follows 'self' in script-src, since a hash under another
    // directive would not admit the script.
    EXPECT_NE(policy.find("script-src 'self' 'sha256-"), std::string::npos) << policy;
    EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
}

}  // namespace
}  // namespace tallyvox::gui
