// Runs in a session where no Secret Service can be reached (TALLYVOX_KEYRING_SESSION says how).
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/config.hpp"
#include "core/credentials.hpp"

namespace tallyvox {
namespace {

namespace fs = std::filesystem;

// The ending both kinds of unreachable session must produce. It differs from the hints for an
// empty store and for an unreadable secret.
const std::string kNoBackendHint =
    "No keyring backend available. Ensure gnome-keyring-daemon is running and that tallyvox is built with its "
    "Secret Service support enabled.";

// Gives an empty string when the variable is unset, since building a string from a null pointer is
// undefined. The empty value matches neither mode, so the check in the first test fails with
// instructions.
std::string session() {
    const char* mode = std::getenv("TALLYVOX_KEYRING_SESSION");
    return mode ? mode : "";
}

TEST(UnreachableKeyring, LoadNamesGnomeKeyringInItsHint) {
    ASSERT_TRUE(session() == "no-secret-service" || session() == "no-bus")
        << "run through scripts/with-keyring.sh --no-secret-service or --no-bus";
    auto c = load_credentials();
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().kind(), ErrorKind::ConfigError);
    EXPECT_THAT(c.error().text(), ::testing::StartsWith("Failed to load credentials: "));
    EXPECT_THAT(c.error().text(), ::testing::EndsWith(" \u2014 " + kNoBackendHint));
}

// The username is written first, so its failure is the one reported.
TEST(UnreachableKeyring, SaveFailsAtTheUsername) {
    auto r = save_credentials("ann", "pw");
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().text(), ::testing::StartsWith("Failed to save username to keyring: "));
}

// With no store to move them to, the file holds the only copy of the credentials. Loading still
// succeeds and returns a Config without them, but the file must stay unchanged byte for byte.
TEST(UnreachableKeyring, StartUpLoadLeavesFileCredentialsInPlace) {
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    fs::path path = fs::path(home) / "config.toml";
    const std::string original = "[broker]\nbase_url = \"u\"\nusername = \"ann\"\npassword = \"pw\"\n";
    std::ofstream(path) << original;

    auto c = Config::load(path);
    ASSERT_TRUE(c.ok()) << c.error().text();
    EXPECT_EQ(c->broker.username, std::nullopt);
    EXPECT_EQ(c->broker.password, std::nullopt);
    std::stringstream after;
    after << std::ifstream(path).rdbuf();
    EXPECT_EQ(after.str(), original);
}

}  // namespace
}  // namespace tallyvox
