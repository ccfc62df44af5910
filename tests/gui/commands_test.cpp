// The page's commands through the same table the page calls.
#include <fstream>
#include <sstream>

#include "gui/commands/commands.hpp"
#include "tests/gui/gui_fixture.hpp"

namespace tallyvox::gui::testing {
namespace {

// A file that cannot be opened reads as an empty string instead of failing the test.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

using CommandTableTest = CommandFixture;

// Vector equality checks both order and count, so a newly registered command needs its name here
// at the matching place.
TEST_F(CommandTableTest, RegistersTheCommandsInOrder) {
    EXPECT_EQ(table.names(),
              (std::vector<std::string>{"connect", "disconnect", "switch_account", "get_state", "close_window",
                                        "get_config", "save_config", "save_theme", "search_symbol", "place_order",
                                        "cancel_order", "close_position", "get_hotkeys", "close_symbol_position",
                                        "subscribe_quotes", "subscribe_depth", "subscribe_timeandsale",
                                        "refresh", "get_version",
                                        "get_short_locate_destinations", "request_short_locate",
                                        "accept_short_locate", "decline_short_locate", "cancel_orders", "flatten",
                                        "flatten_preview"}));
}

TEST_F(CommandTableTest, RefusesUnknownCommandsAndBadArgumentsBeforeRunning) {
    // With a broker connected, a refusal can come only from the argument check and not from the
    // missing connection.
    connect_broker(AppState{});
    struct Case {
        const char* command;
        Json args;
        const char* refusal;
    };
    // Each case has one fault, and the refusal names the key and the command. Numbers written as
    // text are refused even when they would parse, like "1.5"; a nested key is named by its path,
    // config.account_id; and null for a required key counts as missing, as accountId shows.
    const Case cases[] = {
        {"buy_everything", Json::object(), "command buy_everything not found"},
        {"place_order", {{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "LIMIT"}, {"tif", "DAY"}},
         "invalid args `quantity` for command `place_order`: missing required key quantity"},
        {"place_order",
         {{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "LIMIT"}, {"quantity", "10"}, {"tif", "DAY"}},
         "invalid args `quantity` for command `place_order`: expected a number"},
        {"place_order",
         {{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "LIMIT"}, {"quantity", 1}, {"price", "1.5"},
          {"tif", "DAY"}},
         "invalid args `price` for command `place_order`: expected a number"},
        {"request_short_locate", {{"symbol", "AAPL"}, {"quantity", 1.5}, {"destination", "X"}},
         "invalid args `quantity` for command `request_short_locate`: expected an integer"},
        {"subscribe_quotes", {{"symbols", {"AAPL", 3}}},
         "invalid args `symbols` for command `subscribe_quotes`: expected an array of strings"},
        {"save_config", {{"config", {{"base_url", "https://x"}, {"username", "u"}, {"password", "p"},
                                     {"allow_live", false}}}},
         "invalid args `config.account_id` for command `save_config`: missing required key account_id"},
        {"cancel_order", Json::array(), "invalid args for command `cancel_order`: expected an object"},
        {"switch_account", {{"accountId", nullptr}},
         "invalid args `accountId` for command `switch_account`: missing required key accountId"},
    };
    for (const auto& c : cases) {
        Answer a = call(c.command, c.args);
        EXPECT_FALSE(a.ok) << c.command;
        EXPECT_EQ(a.text, c.refusal);
    }
    // Neither a broker call nor a config file may result, which shows that the arguments were
    // checked before the command body ran.
    EXPECT_TRUE(broker->calls().empty());
    EXPECT_TRUE(broker->placed_orders().empty());
    EXPECT_FALSE(std::filesystem::exists(home.config_file()));
}

TEST_F(CommandTableTest, OptionalArgumentsMayBeNullOrLeftOut) {
    connect_broker(AppState{});
    // price is given as null and stopPrice is left out, so both spellings of "no value" are
    // covered by one order and must both arrive as empty optionals.
    EXPECT_TRUE(call("place_order", {{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "MARKET"}, {"quantity", 5},
                                     {"price", nullptr}, {"tif", "DAY"}})
                    .ok);
    auto placed = broker->placed_orders();
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_FALSE(placed[0].limit_price);
    EXPECT_FALSE(placed[0].stop_price);
}

using DisconnectedTest = CommandFixture;

TEST_F(DisconnectedTest, BrokerCommandsAnswerNotConnected) {
    // The arguments are complete and of the right types, so the missing connection is the one
    // reason left for a refusal.
    const std::pair<const char*, Json> cases[] = {
        {"search_symbol", {{"query", "aapl"}}},
        {"place_order",
         {{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "LIMIT"}, {"quantity", 1}, {"price", 1}, {"tif", "DAY"}}},
        {"cancel_order", {{"orderChainId", "1"}}},
        {"close_position", {{"positionCode", "P1"}, {"symbol", "AAPL"}}},
        {"close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1}}},
        {"subscribe_quotes", {{"symbols", {"AAPL"}}}},
        {"subscribe_depth", {{"add", {"AAPL"}}, {"remove", Json::array()}}},
        {"subscribe_timeandsale", {{"add", {"AAPL"}}, {"remove", Json::array()}}},
        {"request_short_locate", {{"symbol", "AAPL"}, {"quantity", 100}, {"destination", "X"}}},
        {"accept_short_locate", {{"locateId", "L1"}}},
        {"decline_short_locate", {{"locateId", "L1"}}},
    };
    for (const auto& [command, args] : cases) {
        Answer a = call(command, args);
        EXPECT_FALSE(a.ok) << command;
        EXPECT_EQ(a.text, "Not connected") << command;
    }
}

TEST_F(DisconnectedTest, LocalCommandsAnswerTheirEmptyForms) {
    // Without a connection these commands still answer in the shape the page parses: nulls and
    // empty arrays rather than errors. Answers are JSON text, hence the quotes inside the version
    // string.
    EXPECT_EQ(call("get_state").text, R"({"connected":false,"account":null,"state":null})");
    EXPECT_EQ(call("get_short_locate_destinations").text, "[]");
    EXPECT_EQ(call("get_hotkeys").text, "[]");
    EXPECT_EQ(call("get_version").text, "\"0.9.309 (0636e354)\"");
    EXPECT_EQ(call("close_window").text, "null");
    EXPECT_TRUE(host.closed_);
}

TEST_F(DisconnectedTest, GetStateCarriesTheStateCopyAndItsAccount) {
    AppState state;
    state.accounts = {account("A1", true)};
    state.current_account = state.accounts[0];
    state.short_locate_destinations = {"LOC1", "LOC2"};
    ctx->state->app_state.set(state);
    ctx->state->connected.set(true);
    // The expected text is built from state.to_json(), so the state must appear in the answer
    // exactly as it serialises itself, with the current account's id lifted out beside it.
    EXPECT_EQ(call("get_state").text,
              std::string(R"({"connected":true,"account":"A1","state":)") + state.to_json() + "}");
    EXPECT_EQ(call("get_short_locate_destinations").text, R"(["LOC1","LOC2"])");
}

// A broker's account id that is not valid UTF-8 is written with replacement characters, like
// every other broker text, instead of failing the whole answer.
TEST_F(DisconnectedTest, GetStateWritesAnInvalidAccountIdWithReplacement) {
    AppState state;
    // The literal is split because a hex escape takes as many hex digits as follow it: "\xff1"
    // would be read as one escape instead of the byte 0xFF and the character 1.
    state.accounts = {account("A\xff" "1", true)};
    state.current_account = state.accounts[0];
    ctx->state->app_state.set(state);
    Answer a = call("get_state");
    ASSERT_TRUE(a.ok) << a.text;
    // nlohmann's parser refuses invalid UTF-8, so parsing at all shows that the bad byte was
    // replaced; EF BF BD is U+FFFD in UTF-8. Both places that carry the id are checked.
    Json parsed = Json::parse(a.text);
    EXPECT_EQ(parsed["account"], "A\xEF\xBF\xBD" "1");
    EXPECT_EQ(parsed["state"]["current_account"]["id"], "A\xEF\xBF\xBD" "1");
}

// --- configuration ---

using ConfigCommandTest = CommandFixture;

// What the settings dialog sends, with the gateway and account left empty. It has no trading or
// replace_file key; tests that need one add it. The theme is there to show that a save ignores it.
Json config_payload(std::string broker_type) {
    return {{"broker_type", broker_type}, {"base_url", "https://dx.example"}, {"username", "trader"},
            {"password", "s3cret"},       {"gateway_address", ""},           {"client_id", nullptr},
            {"account_id", ""},           {"allow_live", false},             {"theme", "metal"}};
}

TEST_F(ConfigCommandTest, GetConfigWithoutConfigurationAnswersDefaultsAndStoredCredentials) {
    // The credentials do not come from the configuration, so the username shows up even though no
    // configuration is loaded, while the password is reported only as password_stored.
    stored = {"trader", "pw"};
    EXPECT_EQ(call("get_config").text,
              R"({"broker_type":"dxtrade","base_url":"","username":"trader","password_stored":true,"gateway_address":"",)"
              R"("client_id":null,"account_id":"","allow_live":false,"theme":null,)"
              R"("risk":{"max_order_quantity":null,"max_order_value":null,"max_price_deviation_pct":null,)"
              R"("max_position_quantity":null,"max_open_orders":null,"max_daily_loss":null},)"
              R"("trading":{"max_quote_age_ms":5000,"fill_sound":true},"file_problem":null})");
}

TEST_F(ConfigCommandTest, GetConfigShowsTheLoadedConfiguration) {
    Config c;
    c.broker.broker_type = BrokerType::ibkr;
    c.broker.base_url = "https://dx.example";
    c.broker.gateway_address = "127.0.0.1:4002";
    c.broker.client_id = 2001;
    c.account.id = "U123";
    c.account.allow_live = true;
    c.theme = "blood";
    // A value limit is a floating-point number and prints as 50000.0, while the order count below
    // is an integer and prints as 4. Limits left unset are written as null, so the page always
    // finds the same keys.
    c.risk.max_order_value = 50000;
    c.risk.max_open_orders = 4;
    c.trading = {2500, false};
    ctx->state->config.set(c);
    EXPECT_EQ(call("get_config").text,
              R"({"broker_type":"ibkr","base_url":"https://dx.example","username":"","password_stored":false,)"
              R"("gateway_address":"127.0.0.1:4002","client_id":2001,"account_id":"U123","allow_live":true,)"
              R"("theme":"blood","risk":{"max_order_quantity":null,"max_order_value":50000.0,)"
              R"("max_price_deviation_pct":null,"max_position_quantity":null,"max_open_orders":4,)"
              R"("max_daily_loss":null},"trading":{"max_quote_age_ms":2500,"fill_sound":false},"file_problem":null})");
}

TEST_F(ConfigCommandTest, SaveConfigWithoutConfigurationWritesDefaultHotkeysAndAnnounces) {
    // Upper case on purpose: the broker type is compared exactly, so this text falls back to
    // dxtrade instead of being refused.
    auto payload = config_payload("IBKR");
    payload["client_id"] = 7;
    payload["account_id"] = "ACC1";
    EXPECT_EQ(call("save_config", {{"config", payload}}).text, "null");

    EXPECT_EQ(stored.username, "trader");
    EXPECT_EQ(stored.password, "s3cret");
    auto saved = ctx->state->config.get();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->broker.broker_type, BrokerType::dxtrade);  // only the exact "ibkr" picks IBKR
    EXPECT_EQ(saved->broker.client_id, 7);
    // The dialog's empty gateway field is stored as no value, not as an empty string.
    EXPECT_FALSE(saved->broker.gateway_address);
    EXPECT_EQ(saved->account.id, "ACC1");
    EXPECT_FALSE(saved->theme);  // the payload's theme is not used
    // An empty list would switch every hotkey off on every later run.
    EXPECT_EQ(saved->hotkeys, default_hotkeys());
    EXPECT_EQ(call_json("get_hotkeys").size(), default_hotkeys().size());
    // Saving announces the hotkeys because this first save also created them; the event carries
    // null, not the bindings themselves.
    EXPECT_EQ(host.names(), std::vector<std::string>{"hotkeys-updated"});
    EXPECT_EQ(host.events()[0].payload, "null");

    auto text = read_text(home.config_file());
    EXPECT_EQ(text.find("hotkeys = []"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    // Reading the file back shows that it is valid and holds the default hotkeys, which the state
    // in memory alone would not prove.
    auto reread = read_config_file(home.config_file());
    ASSERT_TRUE(reread.ok()) << reread.error().display();
    EXPECT_EQ(reread->hotkeys, default_hotkeys());
}

// Any script on the page can read what get_config answers, so the keyring's password is never in
// it; the dialog's empty field keeps the stored one.
TEST_F(ConfigCommandTest, TheStoredPasswordNeverReachesThePage) {
    stored = {"trader", "hunter2"};
    Config c;
    c.broker.base_url = "https://dx.example";
    ctx->state->config.set(c);
    const std::string answer = call("get_config").text;
    EXPECT_EQ(answer.find("hunter2"), std::string::npos) << answer;
    EXPECT_EQ(Json::parse(answer)["password_stored"], true);
    EXPECT_FALSE(Json::parse(answer).contains("password"));

    // A new username with an empty password changes the name and keeps the stored password, so the
    // page can save without ever having been given the secret.
    auto payload = config_payload("dxtrade");
    payload["username"] = "trader2";
    payload["password"] = "";
    ASSERT_TRUE(call("save_config", {{"config", payload}}).ok);
    EXPECT_EQ(stored.username, "trader2");
    EXPECT_EQ(stored.password, "hunter2");

    // Spaces around a password belong to it and are stored as typed.
    payload["password"] = " new pass ";
    ASSERT_TRUE(call("save_config", {{"config", payload}}).ok);
    EXPECT_EQ(stored.password, " new pass ");

    stored = {};
    EXPECT_EQ(call_json("get_config")["password_stored"], false);
}

TEST_F(ConfigCommandTest, SaveConfigKeepsHotkeysThemeAndTuiValues) {
    Config c;
    c.broker.base_url = "https://old";
    c.broker.gateway_address = "10.0.0.1:4001";
    c.account.id = "OLD";
    c.tui.refresh_ms = 500;
    c.tui.debug_log = "/tmp/tallyvox.log";
    c.hotkeys = {HotkeyBinding{"F1", "buy_market", 10, std::nullopt}};
    c.theme = "terminal";
    ctx->state->config.set(c);
    ASSERT_TRUE(call("save_config", {{"config", config_payload("ibkr")}}).ok);
    auto saved = ctx->state->config.get();
    EXPECT_EQ(saved->broker.broker_type, BrokerType::ibkr);
    EXPECT_EQ(saved->broker.base_url, "https://dx.example");
    EXPECT_FALSE(saved->broker.gateway_address);  // the dialog's empty field
    EXPECT_FALSE(saved->account.id);
    EXPECT_EQ(saved->hotkeys, c.hotkeys);
    EXPECT_EQ(saved->theme, "terminal");
    EXPECT_EQ(saved->tui, c.tui);
    // The tui values must survive in the file too, not just in memory, because the next start
    // reads them from there.
    auto reread = read_config_file(home.config_file());
    ASSERT_TRUE(reread.ok()) << reread.error().display();
    EXPECT_EQ(reread->tui, c.tui);
}

TEST_F(ConfigCommandTest, SaveConfigTakesTheTradingSettingsAndRefusesABadOne) {
    Config c;
    c.broker.base_url = "https://dx.example";
    c.trading = {2500, false};
    ctx->state->config.set(c);
    // Without the object, or with a key left out, the loaded values stay.
    ASSERT_TRUE(call("save_config", {{"config", config_payload("dxtrade")}}).ok);
    EXPECT_EQ(ctx->state->config.get()->trading, (TradingConfig{2500, false}));
    auto payload = config_payload("dxtrade");
    // The settings merge key by key into the loaded ones: {2500, false} with just fill_sound given
    // becomes {2500, true}, and the age stays.
    payload["trading"] = {{"fill_sound", true}};
    ASSERT_TRUE(call("save_config", {{"config", payload}}).ok);
    EXPECT_EQ(ctx->state->config.get()->trading, (TradingConfig{2500, true}));
    payload["trading"] = {{"max_quote_age_ms", 750}, {"fill_sound", false}};
    ASSERT_TRUE(call("save_config", {{"config", payload}}).ok);
    EXPECT_EQ(ctx->state->config.get()->trading, (TradingConfig{750, false}));
    auto reread = read_config_file(home.config_file());
    ASSERT_TRUE(reread.ok()) << reread.error().display();
    EXPECT_EQ(reread->trading, (TradingConfig{750, false}));

    // Zero lies just below the range, 2.5 is not whole, and "5000" is text. Wrong types are
    // refused rather than converted, and an array is refused before its contents matter.
    const std::pair<Json, const char*> refused[] = {
        {{{"max_quote_age_ms", 0}}, "Failed to save config: max_quote_age_ms must be a whole number of milliseconds from 1 to 86400000"},
        {{{"max_quote_age_ms", 2.5}}, "Failed to save config: max_quote_age_ms must be a whole number of milliseconds from 1 to 86400000"},
        {{{"max_quote_age_ms", "5000"}}, "Failed to save config: max_quote_age_ms must be a whole number of milliseconds from 1 to 86400000"},
        {{{"fill_sound", "off"}}, "Failed to save config: fill_sound must be true or false"},
        {Json::array(), "Failed to save config: trading must be an object"},
    };
    for (const auto& [trading, text] : refused) {
        payload["trading"] = trading;
        EXPECT_EQ(call("save_config", {{"config", payload}}).text, text) << trading;
    }
    // After five refusals the last good settings still stand, so a refused save changes nothing in
    // memory.
    EXPECT_EQ(ctx->state->config.get()->trading, (TradingConfig{750, false}));
}

// A theme saved while the settings dialog saves is never lost: each save sees the other's
// result.
TEST_F(ConfigCommandTest, ConcurrentSavesLoseNothing) {
    Config c;
    c.broker.base_url = "https://dx.example";
    ctx->state->config.set(c);
    for (int round = 0; round < 30; ++round) {
        // A name of its own for each round, so a theme left over from the round before cannot pass
        // for this round's result.
        const std::string theme = "theme" + std::to_string(round);
        std::promise<Answer> config_saved, theme_saved;
        table.invoke("save_config", {{"config", config_payload("dxtrade")}},
                     [&](Answer a) { config_saved.set_value(std::move(a)); });
        // Started without waiting for the first save, so the two may overlap. If the config save
        // copied the old configuration before this one finished and stored it afterwards, the new
        // theme would be overwritten; both orders must end with the theme kept.
        table.invoke("save_theme", {{"theme", theme}}, [&](Answer a) { theme_saved.set_value(std::move(a)); });
        ASSERT_TRUE(config_saved.get_future().get().ok);
        ASSERT_TRUE(theme_saved.get_future().get().ok);
        ASSERT_EQ(ctx->state->config.get()->theme, theme) << "round " << round;
        // Memory and file are both checked, since the two saves could also finish their file
        // writes in a different order from their updates in memory.
        auto reread = read_config_file(home.config_file());
        ASSERT_TRUE(reread.ok());
        ASSERT_EQ(reread->theme, theme) << "round " << round;
    }
}

// A refused keyring ends the save before the configuration is touched: no state, no file and no
// event, so the settings never point to credentials that were not stored.
TEST_F(ConfigCommandTest, SaveConfigStopsWhenTheKeyringRefuses) {
    credentials_fail = true;
    Answer a = call("save_config", {{"config", config_payload("dxtrade")}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "Failed to save credentials: IO error: keyring locked");
    EXPECT_FALSE(ctx->state->config.get());
    EXPECT_FALSE(std::filesystem::exists(home.config_file()));
    EXPECT_TRUE(host.events().empty());
}

// A config.toml with one typo, as the start-up load leaves it: not loaded, kept as it is.
class UnloadedConfigTest : public ConfigCommandTest {
protected:
    // The folder has to exist before write, because an output stream does not create directories.
    // The text then goes through the real loader, so the tests work with the error position and
    // summary it produces.
    void SetUp() override {
        std::filesystem::create_directories(home.config_file().parent_path());
        write(kBroken);
        ConfigLoad load = load_config_file(home.config_file());
        ASSERT_TRUE(load.unloaded);
        ctx->state->unloaded_config.set(load.unloaded);
    }
    void write(const std::string& text) { std::ofstream(home.config_file()) << text; }
    static constexpr const char* kBroken =
        "[broker]\nbase_url = \"https://dx.example\"\n\n[risk]\nmax_order_quantity = 100\n\n"
        "[[hotkeys]]\nkey = \"F1\"\naction = \"limit_buy\"\nprice_offset = = 0.05\n";
};

TEST_F(UnloadedConfigTest, GetConfigTellsThePageWhatFailedAndWhatIsInTheFile) {
    auto answer = call_json("get_config");
    EXPECT_EQ(answer["file_problem"]["path"], home.config_file().string());
    // Counted from the broken text itself: one key under [broker], one under [risk] and one hotkey
    // table. The page can thus say what replacing the file would cost even though the file does
    // not parse.
    EXPECT_EQ(answer["file_problem"]["would_be_lost"],
              Json::parse(R"(["[broker]: 1 setting","[risk]: 1 setting","1 hotkey"])"));
    const std::string summary = answer["file_problem"]["summary"];
    EXPECT_EQ(summary.rfind("config.toml line 10, column 16: ", 0), 0u) << summary;
    // Nothing is salvaged into the form: the file does contain a base_url, but the answer shows
    // the default.
    EXPECT_EQ(answer["base_url"], "");
}

TEST_F(UnloadedConfigTest, SaveRefusesToWriteOverTheFileNamingIt) {
    Answer a = call("save_config", {{"config", config_payload("dxtrade")}});
    EXPECT_FALSE(a.ok);
    // The test compares the start of the message, since the parser's own wording follows the
    // position and is not fixed here.
    EXPECT_EQ(a.text.rfind(home.config_file().string() + " failed to load (line 10, column 16: ", 0), 0u) << a.text;
    EXPECT_NE(a.text.find("; it is kept as it is until you fix it or choose to replace it"), std::string::npos);
    EXPECT_EQ(read_text(home.config_file()), kBroken);
    // No backup either, because a refused save must not touch the folder.
    EXPECT_FALSE(std::filesystem::exists(home.config_file().string() + ".bak"));
    EXPECT_EQ(stored.password, "");  // nothing at all is saved
    EXPECT_FALSE(ctx->state->config.get());
    EXPECT_TRUE(host.events().empty());
}

TEST_F(UnloadedConfigTest, SaveReplacesTheFileWhenTheTraderChoosesKeepingItAsBak) {
    auto payload = config_payload("dxtrade");
    // The explicit choice is what lets the save go ahead; the same payload without this key is
    // refused.
    payload["replace_file"] = true;
    ASSERT_EQ(call("save_config", {{"config", payload}}).text, "null");
    // The backup holds the broken text byte for byte, so the trader can still recover the hotkeys
    // and limits from it.
    EXPECT_EQ(read_text(home.config_file().string() + ".bak"), kBroken);
    auto reread = read_config_file(home.config_file());
    ASSERT_TRUE(reread.ok()) << reread.error().display();
    EXPECT_EQ(reread->broker.base_url, "https://dx.example");
    // Clearing the record of the failed load matters as much as writing the file, or get_config
    // would go on reporting a problem and later saves would be refused.
    EXPECT_FALSE(ctx->state->unloaded_config.get());
    EXPECT_EQ(call_json("get_config")["file_problem"], nullptr);
}

// Fixed in an editor while the program runs: the next save builds on the fixed file, so its
// hotkeys and limits stay.
TEST_F(UnloadedConfigTest, AFixedFileIsLoadedAndSavedOverWithItsSettingsKept) {
    std::string fixed = kBroken;
    // The eight characters "= = 0.05" become "= 0.05", which leaves a valid file with the same
    // settings.
    fixed.replace(fixed.find("= = 0.05"), 8, "= 0.05");
    write(fixed);
    // No replace_file is given: the save reads the file again, finds that it now loads and builds
    // on it.
    ASSERT_EQ(call("save_config", {{"config", config_payload("dxtrade")}}).text, "null");
    auto saved = ctx->state->config.get();
    ASSERT_TRUE(saved);
    // These two values exist only in the file, not in the payload, so they show that the save
    // started from the repaired file. The hotkey has no quantity there, hence the empty optional.
    EXPECT_EQ(saved->risk.max_order_quantity, 100);
    EXPECT_EQ(saved->hotkeys, (std::vector<HotkeyBinding>{{"F1", "limit_buy", std::nullopt, 0.05}}));
    // The hand-edited version is backed up as well, since the save rewrites the file.
    EXPECT_EQ(read_text(home.config_file().string() + ".bak"), fixed);
    EXPECT_FALSE(ctx->state->unloaded_config.get());
}

TEST_F(UnloadedConfigTest, ConnectNamesTheFileThatFailed) {
    Answer a = call("connect");
    EXPECT_FALSE(a.ok);
    // The trader learns why there is no configuration, with the position in the file, instead of a
    // bare "No config loaded".
    EXPECT_EQ(a.text.rfind("No config loaded: config.toml line 10, column 16: ", 0), 0u) << a.text;
    EXPECT_NE(a.text.find("; the file was not loaded, and is kept as it is. Press Escape to configure."),
              std::string::npos)
        << a.text;
}

TEST_F(ConfigCommandTest, SaveThemeStoresOrRemovesTheTheme) {
    // Setting and removing alternate, so each removal has a stored theme to remove. Both "default"
    // and the empty text mean no theme.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"metal", "metal"}, {"default", std::nullopt}, {"cyberpunk", "cyberpunk"}, {"", std::nullopt}};
    Config c;
    c.broker.base_url = "https://dx.example";
    ctx->state->config.set(c);
    for (const auto& [given, kept] : cases) {
        EXPECT_EQ(call("save_theme", {{"theme", given}}).text, "null");
        EXPECT_EQ(ctx->state->config.get()->theme, kept) << given;
        auto text = read_text(home.config_file());
        // The word must be missing from the whole file, not merely have an empty value, when no
        // theme is kept.
        EXPECT_EQ(text.find("theme") != std::string::npos, kept.has_value()) << text;
    }
}

TEST_F(ConfigCommandTest, SaveThemeWithoutConfigurationWritesNothing) {
    // The command still succeeds, but a theme alone does not create a configuration file.
    EXPECT_EQ(call("save_theme", {{"theme", "metal"}}).text, "null");
    EXPECT_FALSE(std::filesystem::exists(home.config_file()));
}

TEST_F(ConfigCommandTest, GetHotkeysAnswersTheBindings) {
    Config c;
    ctx->state->config.set(c);
    auto hotkeys = call_json("get_hotkeys");
    ASSERT_EQ(hotkeys.size(), 10u);
    // The first 75 characters are exactly the opening bracket, the first binding and its comma.
    // Comparing text here fixes the key order and the 1.0 form, which parsed JSON would hide.
    EXPECT_EQ(call("get_hotkeys").text.substr(0, 75),
              R"([{"key":"Shift+!","action":"limit_buy","quantity":1.0,"price_offset":null},)");
    // Parsed JSON prints its keys sorted, so action comes first here although the answer itself
    // starts with key.
    EXPECT_EQ(hotkeys[2].dump(), R"({"action":"limit_sell","key":"Alt+1","price_offset":0.05,"quantity":1.0})");
}

// --- orders ---

class OrderCommandTest : public CommandFixture {
protected:
    // One position of each kind the order commands tell apart: a long, a short, one with unknown
    // quantity and one whose code differs from its symbol. The sign of the quantity gives the
    // direction. Just AAPL and MSFT have instruments, so orders for other symbols go out without
    // an instrument id.
    void SetUp() override {
        AppState state;
        state.accounts = {account("ACC1", true)};
        state.current_account = state.accounts[0];
        state.instruments = {instrument("111", "AAPL"), instrument("222", "MSFT")};
        state.positions = {position("AAPL", 10, "P-AAPL"), position("MSFT", -7, "P-MSFT"),
                           position("NOQ", std::nullopt), position("TSLA", 3, "TSLA-CODE")};
        connect_broker(state);
    }
    // A limit order for 5 at 12.5, with the stop price passed as null the way the page sends an
    // unused field.
    Json order(const char* symbol, const char* side) {
        return {{"symbol", symbol}, {"side", side},  {"orderType", "LIMIT"}, {"quantity", 5},
                {"price", 12.5},    {"stopPrice", nullptr}, {"tif", "DAY"}};
    }
};

TEST_F(OrderCommandTest, PlaceOrderFindsInstrumentAndClosingEffect) {
    struct Case {
        const char* symbol;
        const char* side;
        std::optional<std::string> effect;
        std::optional<std::string> instrument_id;
        const char* answer;
    };
    // An order is marked CLOSING when its side is opposite to the position's sign: selling against
    // +10 or buying against -7. With an unknown quantity or no position the effect stays empty.
    // Lookup ignores case, so "aapl" still finds instrument 111.
    const Case cases[] = {
        {"aapl", "SELL", "CLOSING", "111", "Sent SELL 5 AAPL LMT 12.50"},  // long position, selling reduces it
        {"AAPL", "BUY", std::nullopt, "111", "Sent BUY 5 AAPL LMT 12.50"},  // adding to a long
        {"MSFT", "BUY", "CLOSING", "222", "Sent BUY 5 MSFT LMT 12.50"},     // short position, buying reduces it
        {"MSFT", "SELL", std::nullopt, "222", "Sent SELL 5 MSFT LMT 12.50"},
        {"NOQ", "SELL", std::nullopt, std::nullopt, "Sent SELL 5 NOQ LMT 12.50"},  // quantity unknown
        {"IBM", "SELL", std::nullopt, std::nullopt, "Sent SELL 5 IBM LMT 12.50"},
    };
    for (const auto& c : cases) {
        Answer a = call("place_order", order(c.symbol, c.side));
        EXPECT_EQ(a.text, Json(c.answer).dump()) << c.symbol;
    }
    auto placed = broker->placed_orders();
    ASSERT_EQ(placed.size(), std::size(cases));
    // Orders were placed one after another, so the recorded order at index i belongs to case i.
    for (size_t i = 0; i < placed.size(); ++i) {
        EXPECT_EQ(placed[i].symbol, cases[i].symbol) << "symbol goes out as typed";
        EXPECT_EQ(placed[i].position_effect, cases[i].effect) << cases[i].symbol << " " << cases[i].side;
        EXPECT_EQ(placed[i].instrument_id, cases[i].instrument_id) << cases[i].symbol;
        EXPECT_EQ(placed[i].limit_price, 12.5);
        EXPECT_EQ(placed[i].tif, "DAY");
    }
}

TEST_F(OrderCommandTest, PlaceOrderFailuresReachThePage) {
    broker->place_answer = Error::http("HTTP 400 from https://dx/api/orders: rejected");
    Answer a = call("place_order", order("AAPL", "BUY"));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "HTTP error: HTTP 400 from https://dx/api/orders: rejected");

    // An exception thrown by the broker must come back as an ordinary failed answer; if it escaped
    // the worker, the page would wait for an answer that never comes.
    broker->throw_on_place = true;
    a = call("place_order", order("AAPL", "BUY"));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text.rfind("Task join error: ", 0), 0u) << a.text;
}

// Every hand-over between threads is a wake-up on the order's way out: the worker that takes
// the command from the page is the one that sends the order.
TEST_F(OrderCommandTest, OneWorkerCarriesTheOrderFromCommandToBroker) {
    std::promise<std::thread::id> answered_on;
    auto future = answered_on.get_future();
    // The callback runs on the thread that finishes the command, so its thread id can be compared
    // with the one the broker noted when it was handed the order.
    table.invoke("place_order", order("AAPL", "BUY"), [&](Answer) { answered_on.set_value(std::this_thread::get_id()); });
    const auto worker = future.get();
    EXPECT_EQ(broker->placed_on(), worker);
    // The calling thread stands in for the page's thread, which must not do the sending itself.
    EXPECT_NE(worker, std::this_thread::get_id());
}

TEST_F(OrderCommandTest, CloseSymbolPositionSizesTheClosingOrder) {
    struct Case {
        const char* symbol;
        double fraction;
        std::optional<double> price;
        std::string side, type;
        double quantity;
    };
    // The quantity is the position's size times the fraction, rounded up and kept between 1 and
    // the whole position: 7 × 0.5 = 3.5 gives 4, 10 × 0.99 = 9.9 gives 10, 10 × 2 = 20 is cut to
    // 10, and 10 × -3 is raised to 1. The side is the opposite of the position's, and a price
    // turns the market order into a limit order.
    const Case cases[] = {
        {"msft", 0.5, std::nullopt, "BUY", "MARKET", 4},  // ceil(3.5) of a short of -7
        {"MSFT", 1.0, std::nullopt, "BUY", "MARKET", 7},
        {"AAPL", 2.0, 190.25, "SELL", "LIMIT", 10},
        {"AAPL", 0.5, 190.25, "SELL", "LIMIT", 5},
        {"AAPL", 0.0, std::nullopt, "SELL", "MARKET", 1},   // at least one unit
        {"AAPL", -3.0, std::nullopt, "SELL", "MARKET", 1},
        {"AAPL", 0.99, std::nullopt, "SELL", "MARKET", 10},  // capped at the whole position
        {"tsla-code", 0.5, std::nullopt, "SELL", "MARKET", 2},  // found by position code
    };
    for (const auto& c : cases) {
        Json args = {{"symbol", c.symbol}, {"fraction", c.fraction}};
        // Without a price the key is left out altogether, which is what selects a market order.
        if (c.price) args["price"] = *c.price;
        EXPECT_TRUE(call("close_symbol_position", args).ok) << c.symbol;
        // Each case on its own: the broker has settled the one before.
        ctx->state->in_flight.set(InFlightOrders{});
    }
    auto placed = broker->placed_orders();
    ASSERT_EQ(placed.size(), std::size(cases));
    for (size_t i = 0; i < placed.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(placed[i].side, c.side) << i;
        EXPECT_EQ(placed[i].order_type, c.type) << i;
        EXPECT_EQ(placed[i].quantity, c.quantity) << i;
        EXPECT_EQ(placed[i].limit_price, c.price) << i;
        EXPECT_FALSE(placed[i].stop_price);
        EXPECT_EQ(placed[i].tif, "DAY");
        EXPECT_EQ(placed[i].position_effect, "CLOSING");
    }
    // The symbol is taken from the position, so the typed "msft" goes out as MSFT, unlike in
    // place_order.
    EXPECT_EQ(placed[0].symbol, "MSFT");
    EXPECT_EQ(placed[0].instrument_id, "222");
    // TSLA has a position but no instrument in the state; the order is still sent, without an id.
    EXPECT_EQ(placed[7].instrument_id, std::nullopt);
}

TEST_F(OrderCommandTest, CloseSymbolPositionRefusals) {
    // An unknown quantity is refused like zero, because there is nothing to size the order by. The
    // messages repeat the symbol as typed.
    const std::pair<const char*, const char*> cases[] = {
        {"noq", "Position for noq has zero quantity"},
        {"ibm", "No position found for ibm"},
    };
    for (const auto& [symbol, refusal] : cases) {
        Answer a = call("close_symbol_position", {{"symbol", symbol}, {"fraction", 1}});
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.text, refusal);
    }
    EXPECT_TRUE(broker->placed_orders().empty());
}

TEST_F(OrderCommandTest, CancelOrderNeedsTheCurrentAccount) {
    EXPECT_EQ(call("cancel_order", {{"orderChainId", "9001"}}).text, "\"cancelled\"");
    EXPECT_EQ(broker->calls(), std::vector<std::string>{"cancel_order ACC1 9001"});

    // The accounts list still holds ACC1 here, so the refusal shows that cancelling does not fall
    // back to another account when no current one is set.
    ctx->state->app_state.with([](std::optional<AppState>& s) { s->current_account.reset(); });
    Answer a = call("cancel_order", {{"orderChainId", "9001"}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "No account ID available");
}

TEST_F(OrderCommandTest, PlainBrokerCalls) {
    EXPECT_EQ(call("subscribe_quotes", {{"symbols", {"AAPL", "MSFT"}}}).text, "null");
    EXPECT_EQ(call("subscribe_depth", {{"add", {"MSFT"}}, {"remove", {"AAPL"}}}).text, "null");
    EXPECT_EQ(call("subscribe_timeandsale", {{"add", {"MSFT"}}, {"remove", {"AAPL"}}}).text, "null");
    EXPECT_EQ(call("request_short_locate", {{"symbol", "AAPL"}, {"quantity", 300}, {"destination", "LOC1"}}).text,
              "null");
    // The handle's own default refuses locates.
    Answer a = call("accept_short_locate", {{"locateId", "L1"}});
    EXPECT_EQ(a.text, "HTTP error: Short locate not supported");
    // The failure is wrapped twice: the error adds its own kind, "WebSocket error", and the
    // command puts "Subscribe failed" in front.
    broker->subscribe_answer = Error::websocket("closed");
    a = call("subscribe_quotes", {{"symbols", Json::array()}});
    EXPECT_EQ(a.text, "Subscribe failed: WebSocket error: closed");
    // The refused locate is missing because it never reached the recording broker, while the
    // failed subscription is listed, with no symbols after its name.
    EXPECT_EQ(broker->calls(),
              (std::vector<std::string>{"subscribe_quotes AAPL MSFT",
                                        "subscribe_depth +MSFT -AAPL", "subscribe_timeandsale +MSFT -AAPL",
                                        "request_short_locate AAPL 300 LOC1", "subscribe_quotes"}));
}

// --- symbol search ---

class SearchTest : public CommandFixture {
protected:
    // The instruments are the whole of the state here, so an empty list leaves a search nothing
    // local to match and sends it on to the broker.
    void with_instruments(std::vector<Instrument> instruments) {
        AppState state;
        state.instruments = std::move(instruments);
        connect_broker(state);
    }
};

TEST_F(SearchTest, LocalInstrumentsAnswerWithoutTheBroker) {
    // AAPLW comes first on purpose: a search that took the first prefix match would answer it for
    // "aapl". For "aap" both are prefix matches, and the first in the list wins.
    with_instruments({instrument("1", "AAPLW"), instrument("2", "AAPL", std::map<std::string, std::string>{
                                                                          {"VELOCITY_EASY_TO_BORROW", "true"}}),
                      instrument("3", "msftx", std::map<std::string, std::string>{{"VISION_EASY_TO_BORROW", "no"}})});
    const std::pair<const char*, const char*> cases[] = {
        {"aapl", R"({"symbol":"AAPL","description":"AAPL Inc","borrow_status":"ETB"})"},  // exact beats prefix
        {"aap", R"({"symbol":"AAPLW","description":"AAPLW Inc"})"},
        {"MSF", R"({"symbol":"msftx","description":"msftx Inc","borrow_status":"HTB"})"},  // prefix, any case
    };
    for (const auto& [query, answer] : cases) EXPECT_EQ(call("search_symbol", {{"query", query}}).text, answer);
    EXPECT_TRUE(broker->calls().empty());
}

TEST_F(SearchTest, FallsBackToSuggestionsThenInstrumentInfo) {
    with_instruments({});
    SymbolSuggest other{std::nullopt, "1", "IBMX", "Other", std::nullopt, std::nullopt};
    SymbolSuggest exact{std::nullopt, "2", "IBM", "International Business Machines", std::nullopt, std::nullopt};
    // The exact symbol is second in the list, so taking the first suggestion would be wrong here;
    // with no exact match below, the first one is what remains.
    broker->suggestions = std::vector<SymbolSuggest>{other, exact};
    EXPECT_EQ(call("search_symbol", {{"query", "ibm"}}).text,
              R"({"symbol":"IBM","description":"International Business Machines"})");
    broker->suggestions = std::vector<SymbolSuggest>{other};
    EXPECT_EQ(call("search_symbol", {{"query", "ibm"}}).text, R"({"symbol":"IBMX","description":"Other"})");

    // An empty suggestion list is no answer yet: the search goes on to the instrument info, which
    // also supplies the borrow status.
    broker->suggestions = std::vector<SymbolSuggest>{};
    Instrument info = instrument("5", "GME", std::map<std::string, std::string>{{"VISION_EASY_TO_BORROW", "false"}});
    broker->instrument_info = info;
    EXPECT_EQ(call("search_symbol", {{"query", "gme"}}).text,
              R"({"symbol":"GME","description":"GME Inc","borrow_status":"HTB"})");

    // When both sources fail the page gets null, the same as for a symbol nobody knows, and not an
    // error.
    broker->suggestions = Error::http("HTTP 500 from /api/suggest: boom");
    broker->instrument_info = Error::http("HTTP 404 from /api/instruments/info: none");
    EXPECT_EQ(call("search_symbol", {{"query", "zzz"}}).text, "null");

    // The log shows the chain: the info is asked for only after the suggestions brought nothing,
    // as with GME and ZZZ but not IBM, and queries go out in upper case.
    EXPECT_EQ(broker->calls(),
              (std::vector<std::string>{"search_symbol IBM", "search_symbol IBM", "search_symbol GME",
                                        "get_instrument_info GME", "search_symbol ZZZ", "get_instrument_info ZZZ"}));
}

TEST(BorrowStatus, FromTheExtraFields) {
    using Fields = std::map<std::string, std::string>;
    // No matching key means the status is unknown and stays empty. Once a key is present, a text
    // other than the exact one counts as hard to borrow, the empty text included.
    const std::pair<std::optional<Fields>, std::optional<std::string>> cases[] = {
        {std::nullopt, std::nullopt},
        {Fields{}, std::nullopt},
        {Fields{{"SECTOR", "tech"}}, std::nullopt},
        {Fields{{"VELOCITY_EASY_TO_BORROW", "true"}}, "ETB"},
        {Fields{{"VISION_EASY_TO_BORROW", "TRUE"}}, "HTB"},  // only the exact text "true"
        {Fields{{"EASY_TO_BORROW", ""}}, "HTB"},
    };
    for (const auto& [fields, status] : cases) EXPECT_EQ(borrow_status_from(fields), status);
}

}  // namespace
}  // namespace tallyvox::gui::testing
