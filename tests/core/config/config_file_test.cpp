/*
 * Exercises the configuration file on a real disk: reading, saving, describing a file that does
 * not load, and moving credentials out of it. Most tests run in a temporary folder of their own,
 * put bytes there, call the code and then compare file contents, modes and folder listings. Failed
 * loads and saves are checked for the message of the step that failed and for leaving the old file
 * as it was. The path tests replace HOME for a short time and put it back.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/config.hpp"
#include "core/unloaded_config.hpp"

namespace tallyvox {
namespace {

namespace fs = std::filesystem;

// Reads raw bytes, so comparisons are exact. A file that cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the whole content and writes the bytes unchanged, which lets tests store text that is
// not valid UTF-8.
void put(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// Gives each test a fresh folder and removes it with its contents afterwards, so a listing of the
// folder shows just what that test caused.
class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tallyvox-config.XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters in pattern, so dir can be taken
        // from it only after the call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }
    std::vector<std::string> names() const {
        std::vector<std::string> all;
        for (const auto& e : fs::directory_iterator(dir)) all.push_back(e.path().filename().string());
        // Directory iteration has no fixed order; sorting makes the listing comparable with a
        // literal list.
        std::sort(all.begin(), all.end());
        return all;
    }
    fs::path dir;
};

// HOME set for the length of one test.
class HomeOverride {
public:
    // A null value removes HOME instead of setting it. The old value is copied first, because
    // setenv may invalidate the pointer that getenv returned.
    explicit HomeOverride(const char* value) {
        if (const char* old = std::getenv("HOME")) old_ = old;
        value ? ::setenv("HOME", value, 1) : ::unsetenv("HOME");
    }
    // An empty old_ means HOME was not set before, so it is removed again rather than set to an
    // empty text.
    ~HomeOverride() { old_ ? ::setenv("HOME", old_->c_str(), 1) : ::unsetenv("HOME"); }

private:
    std::optional<std::string> old_;
};

// The smallest content used here that loads: a broker table with its base_url.
const char* kMinimal = "[broker]\nbase_url = \"https://dx.example\"\n";

// make puts the faulty file at the path it is given. message is a function too, since the expected
// text contains a path that is known only once the fixture has made its folder.
struct BadFile {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::function<std::string(const std::string& path)> message;
};

class ConfigReadFailure : public ConfigFile, public ::testing::WithParamInterface<BadFile> {};

TEST_P(ConfigReadFailure, GivesTheMessageForItsStep) {
    fs::path path = dir / "config.toml";
    GetParam().make(path);
    auto c = read_config_file(path);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().kind(), ErrorKind::ConfigError);
    // Compares just the start of the text, as long as the expected message, so the parser's own
    // details may follow. The full text is printed on failure.
    EXPECT_EQ(c.error().text().substr(0, GetParam().message(path.string()).size()), GetParam().message(path.string()))
        << c.error().text();
}

// A link to nothing counts as a missing file. NotUtf8 has an invalid byte in the middle, while
// TruncatedUtf8 stops after two bytes of a three-byte character, so the check must also hold at
// the end of the file. The later cases are valid UTF-8 and reach the parser or the checks on its
// fields.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigReadFailure,
    ::testing::Values(
        BadFile{"Missing", [](const fs::path&) {},
                [](const std::string& p) { return "Config file not found: " + p + ". Copy config.example.toml to " + p; }},
        BadFile{"DanglingSymlink", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "gone", p); },
                [](const std::string& p) { return "Config file not found: " + p + ". Copy config.example.toml to " + p; }},
        // Tests run as root, for whom permission bits do not stop a read; a folder does.
        BadFile{"Unreadable", [](const fs::path& p) { fs::create_directory(p); },
                [](const std::string& p) { return "Failed to read " + p + ": Is a directory"; }},
        BadFile{"NotUtf8", [](const fs::path& p) { put(p, "[broker]\nbase_url = \"caf\xe9\"\n"); },
                [](const std::string& p) { return "Failed to read " + p + ": stream did not contain valid UTF-8"; }},
        BadFile{"TruncatedUtf8", [](const fs::path& p) { put(p, "theme = \"\xe2\x9c"); },
                [](const std::string& p) { return "Failed to read " + p + ": stream did not contain valid UTF-8"; }},
        BadFile{"Malformed", [](const fs::path& p) { put(p, "[broker]\nbase_url = \n"); },
                [](const std::string& p) { return "Failed to parse " + p + ": "; }},
        BadFile{"Incomplete", [](const fs::path& p) { put(p, "[account]\nallow_live = true\n"); },
                [](const std::string& p) { return "Failed to parse " + p + ": missing field `broker`"; }},
        BadFile{"UnknownBrokerType",
                [](const fs::path& p) { put(p, "[broker]\nbroker_type = \"tws\"\nbase_url = \"u\"\n"); },
                [](const std::string& p) { return "Failed to parse " + p + ": unknown variant `tws`"; }},
        BadFile{"WrongKind", [](const fs::path& p) { put(p, "[broker]\nbase_url = \"u\"\nclient_id = \"7\"\n"); },
                [](const std::string& p) { return "Failed to parse " + p + ": invalid type: string"; }}),
    [](const auto& info) { return std::string(info.param.name); });

// text() carries the bare message, while display() puts the "config error: " prefix before it.
TEST_F(ConfigFile, ErrorDisplaysWithTheConfigPrefix) {
    auto c = read_config_file(dir / "none.toml");
    ASSERT_FALSE(c.ok());
    EXPECT_THAT(c.error().display(), ::testing::StartsWith("config error: Config file not found: "));
}

TEST_F(ConfigFile, SaveCreatesMissingFoldersAndLoadsBack) {
    fs::path path = dir / "a" / "b" / "config.toml";
    Config c;
    // The outer spaces must survive the round trip; trimming on save or load would break the
    // equality below.
    c.broker.base_url = " spaced ";
    c.account.id = " ACC ";
    ASSERT_TRUE(Config::save(c, path).ok());
    auto back = Config::load(path);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, c);
    // The folders it made hold the trader's settings: theirs alone.
    for (const fs::path& folder : {dir / "a", dir / "a" / "b"}) {
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
}

TEST_F(ConfigFile, SaveReplacesContentKeepsModeAndLeavesNoTemporaryFile) {
    fs::path path = dir / "config.toml";
    // The old file is over 4096 bytes, far longer than the new one, so overwriting it without
    // truncation would show in the comparison.
    put(path, "# a much longer old file that must not leave a tail behind\n" + std::string(4096, '#') + "\n");
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    Config c;
    c.broker.base_url = "u";
    ASSERT_TRUE(Config::save(c, path).ok());
    EXPECT_EQ(slurp(path), *config_to_toml(c));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask 07777 takes in the set-id and sticky bits as well as the permissions, so the mode
    // must match completely.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // The exact listing proves that the backup is the one extra file left behind.
    EXPECT_EQ(names(), (std::vector<std::string>{"config.toml", "config.toml.bak"}));
}

// Follows three saves. The first has nothing to back up, the second leaves the first text in the
// .bak file, and the third replaces that with the second, so one generation is kept.
TEST_F(ConfigFile, EverySaveKeepsThePreviousFileAsBak) {
    fs::path path = dir / "config.toml";
    Config c;
    c.broker.base_url = "https://first";
    ASSERT_TRUE(Config::save(c, path).ok());
    EXPECT_EQ(names(), std::vector<std::string>{"config.toml"});  // nothing before the first save

    const std::string first = slurp(path);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    c.broker.base_url = "https://second";
    ASSERT_TRUE(Config::save(c, path).ok());
    EXPECT_EQ(slurp(dir / "config.toml.bak"), first);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "config.toml.bak").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);  // the copy is as private as the file

    // Read before the third save, which overwrites the file and moves this text to the backup.
    const std::string second = slurp(path);
    c.broker.base_url = "https://third";
    ASSERT_TRUE(Config::save(c, path).ok());
    EXPECT_EQ(slurp(dir / "config.toml.bak"), second);
}

TEST_F(ConfigFile, SaveStopsWhenTheBackupCannotBeWritten) {
    fs::path path = dir / "config.toml";
    put(path, kMinimal);
    // The folder is not empty, so a plain remove could not clear it out of the way.
    fs::create_directories(dir / "config.toml.bak" / "inside");  // a folder where the copy goes
    Config c;
    c.broker.base_url = "u";
    auto saved = Config::save(c, path);
    ASSERT_FALSE(saved.ok());
    EXPECT_THAT(saved.error().text(), ::testing::StartsWith("Failed to keep " + path.string() + " as " +
                                                            path.string() + ".bak: "));
    // The backup comes before the write: when it fails, the save stops and the file still has its
    // old text.
    EXPECT_EQ(slurp(path), kMinimal);
}

// What the start-up load keeps of a file it could not read: where and why, and what is in it.
TEST_F(ConfigFile, AFileThatFailsToLoadIsDescribedNotDropped) {
    fs::path path = dir / "config.toml";
    const std::string text =
        "theme = \"metal\"\n[broker]\nbase_url = \"https://dx.example\"\n\n[risk]\nmax_order_quantity = 100\n\n"
        "[[hotkeys]]\nkey = \"F1\"\naction = \"limit_buy\"\nprice_offset = = 0.05\n";
    put(path, text);
    ConfigLoad load = load_config_file(path);
    EXPECT_FALSE(load.config);
    ASSERT_TRUE(load.unloaded);
    EXPECT_EQ(load.unloaded->path, path);
    EXPECT_EQ(load.unloaded->line, 11);
    EXPECT_EQ(load.unloaded->column, 16);
    EXPECT_THAT(load.unloaded->summary(), ::testing::StartsWith("config.toml line 11, column 16: "));
    EXPECT_THAT(load.unloaded->summary(), ::testing::EndsWith("; the file was not loaded, and is kept as it is"));
    // The position already stands at the front of the summary, so the parser's own mention of it
    // must not be repeated.
    EXPECT_EQ(load.unloaded->summary().find(" at line "), std::string::npos) << load.unloaded->summary();
    // Top-level keys are named, tables are listed with their number of settings, and hotkeys are
    // counted by entry. The broken line lies inside the one hotkey and does not change its count.
    EXPECT_EQ(load.unloaded->would_be_lost,
              (std::vector<std::string>{"the theme", "[broker]: 1 setting", "[risk]: 1 setting", "1 hotkey"}));
    EXPECT_EQ(slurp(path), text);  // read, never written
    EXPECT_EQ(names(), std::vector<std::string>{"config.toml"});
}

// A missing file yields neither a config nor a description of a failure, which keeps a first start
// apart from a broken file. A file that exists yields exactly one of the two.
TEST_F(ConfigFile, OnlyAFileThatIsThereCanFailToLoad) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        bool loaded, unloaded;
        std::optional<int64_t> line;
    };
    const Case cases[] = {
        {"missing", [](const fs::path&) {}, false, false, std::nullopt},
        {"good", [](const fs::path& p) { put(p, kMinimal); }, true, false, std::nullopt},
        {"no broker", [](const fs::path& p) { put(p, "[account]\nallow_live = true\n"); }, false, true, 1},
        {"not UTF-8", [](const fs::path& p) { put(p, "[broker]\nbase_url = \"caf\xe9\"\n"); }, false, true,
         std::nullopt},
    };
    for (const Case& k : cases) {
        fs::path path = dir / (std::string(k.name) + ".toml");
        k.make(path);
        ConfigLoad load = load_config_file(path);
        EXPECT_EQ(load.config.has_value(), k.loaded) << k.name;
        // ASSERT, because the line below reads unloaded when it is present.
        ASSERT_EQ(load.unloaded.has_value(), k.unloaded) << k.name;
        if (load.unloaded) {
            EXPECT_EQ(load.unloaded->line, k.line) << k.name << ": " << load.unloaded->reason;
        }
    }
}

// Works on text that does not parse. "[risk" without its bracket still opens a table, and
// "max_daily_loss = = 5" still counts as a setting. Empty tables are listed with 0, the plural
// follows the count, and an empty hotkeys array adds nothing.
TEST(ConfigSettingsIn, NamesTablesKeysAndHotkeysOfAnyText) {
    EXPECT_EQ(settings_in(""), std::vector<std::string>{});
    EXPECT_EQ(settings_in("# only a comment\nhotkeys = []\n"), std::vector<std::string>{});
    EXPECT_EQ(settings_in("[broker]\nbase_url = \"u\"\nclient_id = 7\n[[hotkeys]]\nkey = 1\n[[hotkeys]]\n"
                          "key = 2\n[tui]\n[risk\nmax_daily_loss = = 5\n"),
              (std::vector<std::string>{"[broker]: 2 settings", "[tui]: 0 settings", "[risk]: 1 setting",
                                        "2 hotkeys"}));
}

TEST_F(ConfigFile, SaveThroughASymlinkUpdatesTheLinkedFile) {
    fs::create_directory(dir / "dotfiles");
    fs::path real = dir / "dotfiles" / "tallyvox.toml";
    put(real, kMinimal);
    fs::path link = dir / "config.toml";
    // The target is relative, so it is resolved from the folder that holds the link, not from the
    // working directory.
    fs::create_symlink("dotfiles/tallyvox.toml", link);
    Config c;
    c.broker.base_url = "https://new.example";
    ASSERT_TRUE(Config::save(c, link).ok());
    // Replacing the link itself with a new file would cut it off from the file in dotfiles, so the
    // link must remain and its target must change.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(slurp(real), *config_to_toml(c));
    // The backup is named after the path given to save, so it lies beside the link, and it holds
    // the old text of the linked file.
    EXPECT_EQ(slurp(dir / "config.toml.bak"), kMinimal);
    EXPECT_EQ(names(), (std::vector<std::string>{"config.toml", "config.toml.bak", "dotfiles"}));
}

TEST_F(ConfigFile, SaveFailuresNameTheirStepAndKeepTheOldFile) {
    Config c;
    c.broker.base_url = "u";

    // An ordinary file stands where the parent folder should be, so creating the folder fails.
    put(dir / "plain", "x");
    auto no_folder = Config::save(c, dir / "plain" / "config.toml");
    ASSERT_FALSE(no_folder.ok());
    EXPECT_THAT(no_folder.error().text(),
                ::testing::StartsWith("Failed to create config directory " + (dir / "plain").string() + ": "));

    // Here the target itself is a folder with something in it; the save must fail and leave that
    // content in place.
    fs::create_directories(dir / "taken" / "inside");
    auto onto_folder = Config::save(c, dir / "taken");
    ASSERT_FALSE(onto_folder.ok());
    EXPECT_THAT(onto_folder.error().text(), ::testing::StartsWith("Failed to write " + (dir / "taken").string() + ": "));
    EXPECT_TRUE(fs::is_directory(dir / "taken" / "inside"));
    // Neither failed save may leave a temporary file or a backup behind.
    EXPECT_EQ(names(), (std::vector<std::string>{"plain", "taken"}));

    Config huge = c;
    // The largest unsigned value, 18446744073709551615, does not fit TOML's signed 64-bit
    // integers, whose maximum is 9223372036854775807.
    huge.tui.refresh_ms = ~uint64_t{0};
    put(dir / "config.toml", kMinimal);
    auto unserialisable = Config::save(huge, dir / "config.toml");
    ASSERT_FALSE(unserialisable.ok());
    EXPECT_THAT(unserialisable.error().text(), ::testing::StartsWith("Failed to serialize config: "));
    // Serializing fails before the existing file is changed.
    EXPECT_EQ(slurp(dir / "config.toml"), kMinimal);
}

// An empty path stands for the default one, which is built from HOME; the folders .config and
// tallyvox do not exist yet and have to be made.
TEST_F(ConfigFile, SaveWithoutPathGoesBesideHome) {
    HomeOverride home(dir.c_str());
    Config c;
    c.broker.base_url = "u";
    ASSERT_TRUE(Config::save(c, fs::path()).ok());
    EXPECT_EQ(slurp(dir / ".config" / "tallyvox" / "config.toml"), *config_to_toml(c));
}

TEST(ConfigPath, ComesFromHomeOnly) {
    struct Case {
        const char* home;
        std::optional<std::string> path;
    };
    // A trailing slash on HOME must not double the separator. An unset HOME and one that is not
    // valid UTF-8 both give an error instead of a path.
    for (const Case& k : {Case{"/home/ann", "/home/ann/.config/tallyvox/config.toml"},
                          Case{"/home/ann/", "/home/ann/.config/tallyvox/config.toml"}, Case{nullptr, std::nullopt},
                          Case{"/home/\xff", std::nullopt}}) {
        HomeOverride home(k.home);
        ::setenv("XDG_CONFIG_HOME", "/elsewhere", 1);
        // XDG_CONFIG_HOME is set around this call to show that it has no influence on the result.
        auto p = default_config_path();
        ::unsetenv("XDG_CONFIG_HOME");
        if (k.path) {
            ASSERT_TRUE(p.ok()) << (k.home ? k.home : "(unset)");
            EXPECT_EQ(p->string(), *k.path);
        } else {
            ASSERT_FALSE(p.ok());
            EXPECT_EQ(p.error().text(), "Cannot determine home directory");
        }
    }
}

// stored is the pair expected to reach the store, or empty when the store must not be called.
// rewritten tells whether the file should change on disk.
struct MoveCase {
    const char* name;
    const char* credentials;  // lines inside [broker]
    bool store_works;
    std::optional<std::pair<std::string, std::string>> stored;
    bool rewritten;
};

class CredentialMove : public ConfigFile, public ::testing::WithParamInterface<MoveCase> {};

// The order matters: the password may leave the file only after the store has accepted it, or a
// failing store would lose it for good.
TEST_P(CredentialMove, RewritesTheFileOnlyOnceTheStoreHoldsThePair) {
    const MoveCase& k = GetParam();
    fs::path path = dir / "config.toml";
    // The comment line at the top helps to tell an untouched file from one written out afresh from
    // the Config.
    std::string original = std::string("# comment\n[broker]\nbase_url = \"u\"\n") + k.credentials;
    put(path, original);
    auto c = read_config_file(path);
    ASSERT_TRUE(c.ok()) << c.error().text();

    std::optional<std::pair<std::string, std::string>> stored;
    move_credentials_to_store(*c, path, [&](const std::string& u, const std::string& p) -> Result<void> {
        // Recorded before the outcome is decided, so the failing case can also check what was
        // offered to the store.
        stored = {u, p};
        if (!k.store_works) return Error::config("Failed to save username to keyring: unreachable");
        return Result<void>::success();
    });

    EXPECT_EQ(stored, k.stored);
    EXPECT_FALSE(fs::exists(path.string() + ".bak")) << "a backup would keep the password";
    // The credentials are cleared from the config in memory in each case, including those where
    // the file keeps them.
    EXPECT_EQ(c->broker.username, std::nullopt);
    EXPECT_EQ(c->broker.password, std::nullopt);
    if (k.rewritten) {
        EXPECT_EQ(slurp(path), *config_to_toml(*c));
    } else {
        EXPECT_EQ(slurp(path), original);
    }
}

// The spaces in " ann " must reach the store untouched. An empty password or a missing one makes
// no pair, so the store is not called and the file stays as it was.
INSTANTIATE_TEST_SUITE_P(
    Cases, CredentialMove,
    ::testing::Values(
        MoveCase{"BothStored", "username = \" ann \"\npassword = \"pw\"\n", true, std::pair{" ann ", "pw"}, true},
        MoveCase{"StoreFails", "username = \"ann\"\npassword = \"pw\"\n", false, std::pair{"ann", "pw"}, false},
        MoveCase{"EmptyPassword", "username = \"ann\"\npassword = \"\"\n", true, std::nullopt, false},
        MoveCase{"OnlyUsername", "username = \"ann\"\n", true, std::nullopt, false},
        MoveCase{"Neither", "", true, std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Ties the example file to the built-in defaults: a change to the default hotkeys, risk limits or
// trading settings must be made in the example too. The example must also come without a username
// or password.
TEST(ConfigExample, ShippedExampleLoadsAndMatchesTheDefaults) {
    auto c = read_config_file(fs::path(TALLYVOX_SOURCE_DIR) / "config.example.toml");
    ASSERT_TRUE(c.ok()) << c.error().text();
    EXPECT_FALSE(c->broker.base_url.empty());
    EXPECT_EQ(c->broker.username, std::nullopt);
    EXPECT_EQ(c->broker.password, std::nullopt);
    EXPECT_EQ(c->hotkeys, default_hotkeys());
    EXPECT_EQ(c->risk, RiskLimits{});
    EXPECT_EQ(c->trading, TradingConfig{});
}

}  // namespace
}  // namespace tallyvox
