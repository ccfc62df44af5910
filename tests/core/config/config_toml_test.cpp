/*
 * Pins down how configuration text becomes a Config, how a Config becomes text again, and which
 * message a bad file gets. Parsing tests hand TOML literals straight to parse_config, so no file
 * is read and "config.toml" is just an argument. Writing tests build a Config in memory, pass it
 * to config_to_toml, then compare the text letter for letter or parse it back and compare records.
 * The defaults tie both directions together: a value the writer leaves out has to read back as the
 * same value. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <limits>

#include "core/config.hpp"

namespace tallyvox {
namespace {

using ::testing::HasSubstr;

// Parses text that must be accepted. The check is non-fatal, because ASSERT cannot be used in a
// function that returns a value. On a parse error it records the error text and hands back a
// default Config, so callers do not dereference a failed result. Their own expectations may then
// fail too; the first message is the one to read.
Config parse_ok(std::string_view text) {
    auto c = parse_config(text, "config.toml");
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().text());
    return c.ok() ? *c : Config{};
}

// A base_url under [broker] is enough for a file to be accepted. Optional texts and numbers stay
// nullopt rather than becoming empty or zero, and allow_live is false unless the file sets it.
TEST(ConfigParse, MinimalFileTakesEveryDefault) {
    Config c = parse_ok("[broker]\nbase_url = \"https://dx.example\"\n");
    EXPECT_EQ(c.broker.broker_type, BrokerType::dxtrade);
    EXPECT_EQ(c.broker.base_url, "https://dx.example");
    EXPECT_EQ(c.broker.gateway_address, std::nullopt);
    EXPECT_EQ(c.broker.client_id, std::nullopt);
    EXPECT_EQ(c.account.id, std::nullopt);
    EXPECT_FALSE(c.account.allow_live);
    EXPECT_EQ(c.tui.refresh_ms, 100u);
    EXPECT_EQ(c.tui.debug_log, std::nullopt);
    // Compares with the function instead of a copied list, so a change to the bindings has to be
    // made in one test only, the one that spells them out.
    EXPECT_EQ(c.hotkeys, default_hotkeys());
    EXPECT_EQ(c.theme, std::nullopt);
    EXPECT_EQ(c.risk, RiskLimits{});
    EXPECT_EQ(c.trading.max_quote_age_ms, 5000);
    EXPECT_TRUE(c.trading.fill_sound);
}

// Limits held as floating point also accept TOML integers: `max_order_quantity = 1000` reads as
// 1000.0.
TEST(ConfigParse, RiskTableTakesEachLimitAndLeavesTheRestUnset) {
    Config c = parse_ok(R"(
[broker]
base_url = "u"
[risk]
max_order_quantity = 1000
max_order_value = 50000.0
max_price_deviation_pct = 2.5
max_position_quantity = 0
max_open_orders = 10
max_daily_loss = 1500.0
)");
    EXPECT_EQ(c.risk.max_order_quantity, 1000.0);
    EXPECT_EQ(c.risk.max_order_value, 50000.0);
    EXPECT_EQ(c.risk.max_price_deviation_pct, 2.5);
    // Zero is a real limit here and differs from an unset one. The other five limits ask for a
    // number above zero, as the failure cases further down show.
    EXPECT_EQ(c.risk.max_position_quantity, 0.0);
    EXPECT_EQ(c.risk.max_open_orders, 10);
    EXPECT_EQ(c.risk.max_daily_loss, 1500.0);

    Config some = parse_ok("[broker]\nbase_url = \"u\"\n[risk]\nmax_order_value = 100\n");
    // Comparing the whole record, not just the one member, makes the test fail if any limit
    // missing from the table gets a value.
    RiskLimits expected;
    expected.max_order_value = 100.0;
    EXPECT_EQ(some.risk, expected);
}

TEST(ConfigParse, TradingTableTakesEachSettingAndKeepsTheDefaultOfTheOther) {
    Config c = parse_ok("[broker]\nbase_url = \"u\"\n[trading]\nmax_quote_age_ms = 2500\nfill_sound = false\n");
    EXPECT_EQ(c.trading, (TradingConfig{2500, false}));
    // An age of 1 is the lowest accepted value. The missing fill_sound keeps its default of true
    // although the [trading] table itself is present.
    Config age_only = parse_ok("[broker]\nbase_url = \"u\"\n[trading]\nmax_quote_age_ms = 1\n");
    EXPECT_EQ(age_only.trading, (TradingConfig{1, true}));
}

// The vectors are compared element by element, so the order of the bindings counts as well as
// their content. An absent quantity or offset is nullopt, which is not equal to 0.0.
TEST(ConfigParse, DefaultHotkeysAreTheBuiltInBindings) {
    std::vector<HotkeyBinding> expected{
        {"Shift+!", "limit_buy", 1.0, std::nullopt},  {"Shift+@", "limit_buy", 2.0, std::nullopt},
        {"Alt+1", "limit_sell", 1.0, 0.05},           {"Alt+2", "limit_sell", 2.0, 0.05},
        {"Shift+C", "close_half", std::nullopt, std::nullopt},
        {"Shift+X", "close_position", std::nullopt, std::nullopt},
        {"Shift+Z", "cancel_symbol", std::nullopt, std::nullopt},
        {"Ctrl+Shift+Z", "cancel_all", std::nullopt, std::nullopt},
        {"Shift+F", "flatten_symbol", std::nullopt, std::nullopt},
        {"Ctrl+Shift+F", "flatten_all", std::nullopt, std::nullopt},
    };
    EXPECT_EQ(default_hotkeys(), expected);
}

// Sets optional members that the minimal file leaves out. The theme line comes before the first
// table header because TOML assigns every key after a header to that table.
TEST(ConfigParse, FullFileFillsEveryMember) {
    Config c = parse_ok(R"(
theme = "metal"
[broker]
broker_type = "ibkr"
base_url = "https://dx.example"
gateway_address = "127.0.0.1:4002"
client_id = -7
username = "trader"
password = "secret"
[account]
id = "ACC1"
allow_live = true
[tui]
refresh_ms = 250
debug_log = "/tmp/x.log"
[[hotkeys]]
key = "F1"
action = "market_buy"
quantity = 300
price_offset = -0.25
)");
    EXPECT_EQ(c.broker.broker_type, BrokerType::ibkr);
    EXPECT_EQ(c.broker.gateway_address, "127.0.0.1:4002");
    // A negative id is accepted; the limit is the signed 32-bit range, not zero.
    EXPECT_EQ(c.broker.client_id, -7);
    EXPECT_EQ(c.broker.username, "trader");
    EXPECT_EQ(c.broker.password, "secret");
    EXPECT_EQ(c.account.id, "ACC1");
    EXPECT_TRUE(c.account.allow_live);
    EXPECT_EQ(c.tui.refresh_ms, 250u);
    EXPECT_EQ(c.tui.debug_log, "/tmp/x.log");
    // A list in the file replaces the ten built-in bindings instead of adding to them, so one
    // entry gives a size of 1, not 11. The check is fatal because the next line indexes the list.
    ASSERT_EQ(c.hotkeys.size(), 1u);
    EXPECT_EQ(c.hotkeys[0], (HotkeyBinding{"F1", "market_buy", 300.0, -0.25}));
    EXPECT_EQ(c.theme, "metal");
}

// An empty list differs from a missing one: without the key the built-in bindings apply, with
// `hotkeys = []` there are none. A parser that tests only for emptiness would lose this
// difference.
TEST(ConfigParse, PresentButEmptyHotkeyListStaysEmpty) {
    Config c = parse_ok("hotkeys = []\n[broker]\nbase_url = \"u\"\n");
    EXPECT_TRUE(c.hotkeys.empty());
}

// One rejected text and what its error has to say. The members point at string literals, which
// live for the whole program, so the table can be copied freely.
struct BadText {
    // Becomes the suffix of the generated test name, so it has to be unique and limited to
    // letters, digits and underscores.
    const char* name;
    const char* text;
    // Searched for as a substring of the error text. A case can therefore leave out the position
    // or the beginning of the message when these are not its concern.
    const char* message;
};

class ConfigParseFailure : public ::testing::TestWithParam<BadText> {};

TEST_P(ConfigParseFailure, NamesTheOffendingEntry) {
    auto c = parse_config(GetParam().text, "config.toml");
    // Fatal, because the lines below read the error, which a successful result does not have.
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().kind(), ErrorKind::ConfigError);
    EXPECT_THAT(c.error().text(), HasSubstr(GetParam().message));
}

// Positions count from 1 and point at the value, not the key: in `broker_type = "IBKR"` the key
// takes 11 columns and " = " three more, so the value starts at column 15. Range cases sit just
// past the edge, such as 2147483648 for a signed 32-bit integer and 86400001 for a day in
// milliseconds. The nan and inf cases matter because TOML allows both as floats, and `inf` would
// pass a plain "above zero" comparison. The last two cases check only the position, leaving the
// wording of syntax errors open.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigParseFailure,
    ::testing::Values(
        BadText{"NoBroker", "theme = \"x\"\n", "missing field `broker`"},
        BadText{"NoBaseUrlForIbkr", "[broker]\nbroker_type = \"ibkr\"\n", "missing field `base_url` for key `broker`"},
        BadText{"UpperCaseBrokerType", "[broker]\nbroker_type = \"IBKR\"\nbase_url = \"u\"\n",
                "unknown variant `IBKR`, expected `dxtrade` or `ibkr` for key `broker.broker_type` at line 2, column 15"},
        BadText{"HotkeyWithoutAction", "[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"F1\"\n",
                "missing field `action` for key `hotkeys[0]`"},
        BadText{"HotkeyWithoutKey", "[broker]\nbase_url = \"u\"\n[[hotkeys]]\naction = \"limit_buy\"\n",
                "missing field `key`"},
        BadText{"WrongKindBoolean", "[broker]\nbase_url = \"u\"\n[account]\nallow_live = \"yes\"\n",
                "invalid type: string, expected a boolean for key `account.allow_live` at line 4, column 14"},
        BadText{"WrongKindText", "[broker]\nbase_url = 5\n", "invalid type: integer, expected a string for key `broker.base_url`"},
        BadText{"BrokerNotATable", "broker = \"dx\"\n", "invalid type: string, expected a table for key `broker`"},
        BadText{"HotkeysNotAnArray", "[broker]\nbase_url = \"u\"\n[hotkeys]\nkey = \"a\"\n",
                "invalid type: table, expected an array of tables for key `hotkeys`"},
        BadText{"HotkeyNotATable", "hotkeys = [1]\n[broker]\nbase_url = \"u\"\n",
                "invalid type: integer, expected a table for key `hotkeys[0]`"},
        BadText{"QuantityText", "[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"a\"\naction = \"b\"\nquantity = \"1\"\n",
                "expected a floating-point number for key `hotkeys[0].quantity`"},
        BadText{"ClientIdAbove32Bits", "[broker]\nbase_url = \"u\"\nclient_id = 2147483648\n",
                "invalid value: integer `2147483648`, expected a signed 32-bit integer for key `broker.client_id`"},
        BadText{"NegativeRefresh", "[broker]\nbase_url = \"u\"\n[tui]\nrefresh_ms = -1\n",
                "expected an unsigned 64-bit integer for key `tui.refresh_ms`"},
        BadText{"RiskNotATable", "risk = 5\n[broker]\nbase_url = \"u\"\n",
                "invalid type: integer, expected a table for key `risk`"},
        BadText{"NegativeOrderValue", "[broker]\nbase_url = \"u\"\n[risk]\nmax_order_value = -50000.0\n",
                "invalid value: floating point `-50000`, expected a number above zero for key `risk.max_order_value` "
                "at line 4, column 19"},
        BadText{"ZeroOrderQuantity", "[broker]\nbase_url = \"u\"\n[risk]\nmax_order_quantity = 0\n",
                "invalid value: integer `0`, expected a number above zero for key `risk.max_order_quantity`"},
        BadText{"ZeroDeviation", "[broker]\nbase_url = \"u\"\n[risk]\nmax_price_deviation_pct = 0.0\n",
                "invalid value: floating point `0`, expected a number above zero for key `risk.max_price_deviation_pct`"},
        BadText{"ZeroDailyLoss", "[broker]\nbase_url = \"u\"\n[risk]\nmax_daily_loss = 0\n",
                "invalid value: integer `0`, expected a number above zero for key `risk.max_daily_loss`"},
        BadText{"NegativePosition", "[broker]\nbase_url = \"u\"\n[risk]\nmax_position_quantity = -1\n",
                "invalid value: integer `-1`, expected a number of zero or more for key `risk.max_position_quantity`"},
        BadText{"ZeroOpenOrders", "[broker]\nbase_url = \"u\"\n[risk]\nmax_open_orders = 0\n",
                "invalid value: integer `0`, expected a whole number above zero for key `risk.max_open_orders`"},
        BadText{"FractionalOpenOrders", "[broker]\nbase_url = \"u\"\n[risk]\nmax_open_orders = 2.5\n",
                "invalid type: floating point, expected a whole number above zero for key `risk.max_open_orders`"},
        BadText{"ValueAsText", "[broker]\nbase_url = \"u\"\n[risk]\nmax_order_value = \"50000\"\n",
                "invalid type: string, expected a number for key `risk.max_order_value` at line 4, column 19"},
        BadText{"LossNotANumber", "[broker]\nbase_url = \"u\"\n[risk]\nmax_daily_loss = nan\n",
                "invalid value: floating point `nan`, expected a number above zero for key `risk.max_daily_loss`"},
        BadText{"InfiniteValue", "[broker]\nbase_url = \"u\"\n[risk]\nmax_order_value = inf\n",
                "invalid value: floating point `inf`, expected a number above zero for key `risk.max_order_value`"},
        BadText{"ZeroQuoteAge", "[broker]\nbase_url = \"u\"\n[trading]\nmax_quote_age_ms = 0\n",
                "invalid value: integer `0`, expected a whole number of milliseconds from 1 to 86400000 for key "
                "`trading.max_quote_age_ms` at line 4, column 20"},
        BadText{"QuoteAgeInSeconds", "[broker]\nbase_url = \"u\"\n[trading]\nmax_quote_age_ms = 5.0\n",
                "invalid type: floating point, expected a whole number of milliseconds from 1 to 86400000 for key "
                "`trading.max_quote_age_ms`"},
        BadText{"QuoteAgeBeyondADay", "[broker]\nbase_url = \"u\"\n[trading]\nmax_quote_age_ms = 86400001\n",
                "invalid value: integer `86400001`, expected a whole number of milliseconds from 1 to 86400000"},
        BadText{"FillSoundText", "[broker]\nbase_url = \"u\"\n[trading]\nfill_sound = \"off\"\n",
                "invalid type: string, expected a boolean for key `trading.fill_sound`"},
        BadText{"Malformed", "[broker\nbase_url = \"u\"\n", "at line 1, column"},
        BadText{"DuplicateKey", "[broker]\nbase_url = \"u\"\nbase_url = \"v\"\n", "at line 3, column"}),
    [](const auto& info) { return std::string(info.param.name); });

// Fixes the layout down to blank lines and key order. The theme has to come first, since a root
// key written after a table header would belong to that table.
TEST(ConfigWrite, FullRecordExactText) {
    Config c;
    c.theme = "cyberpunk";
    // The last two values are the username and password. They are set here so that the expected
    // text proves the writer leaves them out.
    c.broker = {BrokerType::ibkr, "https://dx.example", "127.0.0.1:4002", 2001, "user", "pass"};
    c.account = {"ACC1", true};
    c.tui = {250, "/tmp/debug.log"};
    // The second binding has no quantity or offset, and both lines are missing from its table. The
    // third shows that 1e20 is written out in digits with ".0" at the end, which keeps it a float
    // in TOML instead of an integer too large for 64 bits.
    c.hotkeys = {{"Shift+!", "limit_buy", 1.0, 0.05}, {"F2", "close_half", std::nullopt, std::nullopt},
                 {"F3", "limit_sell", 1e20, -0.5}};
    c.risk = {1000.0, 50000.0, 2.5, 0.0, 10, 1500.0};
    c.trading = {2500, false};
    auto text = config_to_toml(c);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text,
              "theme = \"cyberpunk\"\n"
              "\n"
              "[broker]\n"
              "broker_type = \"ibkr\"\n"
              "base_url = \"https://dx.example\"\n"
              "gateway_address = \"127.0.0.1:4002\"\n"
              "client_id = 2001\n"
              "\n"
              "[account]\n"
              "id = \"ACC1\"\n"
              "allow_live = true\n"
              "\n"
              "[tui]\n"
              "refresh_ms = 250\n"
              "debug_log = \"/tmp/debug.log\"\n"
              "\n"
              "[risk]\n"
              "max_order_quantity = 1000.0\n"
              "max_order_value = 50000.0\n"
              "max_price_deviation_pct = 2.5\n"
              "max_position_quantity = 0.0\n"
              "max_open_orders = 10\n"
              "max_daily_loss = 1500.0\n"
              "\n"
              "[trading]\n"
              "max_quote_age_ms = 2500\n"
              "fill_sound = false\n"
              "\n"
              "[[hotkeys]]\n"
              "key = \"Shift+!\"\n"
              "action = \"limit_buy\"\n"
              "quantity = 1.0\n"
              "price_offset = 0.05\n"
              "\n"
              "[[hotkeys]]\n"
              "key = \"F2\"\n"
              "action = \"close_half\"\n"
              "\n"
              "[[hotkeys]]\n"
              "key = \"F3\"\n"
              "action = \"limit_sell\"\n"
              "quantity = 100000000000000000000.0\n"
              "price_offset = -0.5\n");
}

// Unset limits and default trading settings produce no [risk] or [trading] table, while [account]
// and [tui] appear even with default values. Absent optional values produce no line, as TOML has
// no null.
TEST(ConfigWrite, MinimalRecordLeavesAbsentValuesOut) {
    Config c;
    c.broker.base_url = "u";
    // The empty list has to be written as `hotkeys = []`. If the key were left out, reading the
    // text back would bring in the built-in bindings.
    c.hotkeys.clear();
    auto text = config_to_toml(c);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text,
              "hotkeys = []\n"
              "\n"
              "[broker]\n"
              "broker_type = \"dxtrade\"\n"
              "base_url = \"u\"\n"
              "\n"
              "[account]\n"
              "allow_live = false\n"
              "\n"
              "[tui]\n"
              "refresh_ms = 100\n");
}

// Unknown keys are accepted at the root, in a table and in a hotkey entry, but the Config has no
// place for them, so loading and writing a file drops them.
TEST(ConfigWrite, UnknownKeysDoNotSurvive) {
    Config c = parse_ok(R"(
extra = 1
[broker]
base_url = "u"
colour = "blue"
[[hotkeys]]
key = "a"
action = "b"
note = "x"
[extra_table]
x = 1
)");
    auto text = config_to_toml(c);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text->find("extra"), std::string::npos);
    EXPECT_EQ(text->find("colour"), std::string::npos);
    EXPECT_EQ(text->find("note"), std::string::npos);
    // Dropping the unknown keys must not cost any known value, so the written text has to parse to
    // an equal record.
    EXPECT_EQ(parse_ok(*text), c);
}

// The username and password stay unset here: the writer omits them, so with either one set the
// records could not be equal.
TEST(ConfigWrite, TextsSurviveARoundTripUnchanged) {
    Config c;
    c.broker.base_url = "  https://dx.example/a b  ";
    c.account.id = "quote\" back\\slash";
    // Quotes, backslashes and control characters need escaping in a TOML string. The space before
    // "end" also matters to C++: a hex escape takes in every hex digit that follows, so "\x7fend"
    // would swallow the "e".
    c.tui.debug_log = "line\nbreak\ttab\x01 \x7f end";
    c.theme = "Ünïcode ✓ ";
    // 0.1 + 0.2 is 0.30000000000000004 as a double, so a writer that rounds to fewer than 17
    // significant digits would change the value.
    c.hotkeys = {{"Shift+\"", "'single'", 0.1 + 0.2, 1e-7}};
    c.risk.max_order_value = 0.1 + 0.2;
    c.risk.max_open_orders = 3;
    c.trading = {750, false};
    auto text = config_to_toml(c);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(parse_ok(*text), c);
}

TEST(ConfigWrite, RefreshBeyondTomlIntegersFails) {
    Config c;
    // One more than the largest signed 64-bit integer, 9223372036854775808. The cast comes before
    // the addition because adding 1 to the signed maximum would overflow.
    c.tui.refresh_ms = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
    auto text = config_to_toml(c);
    ASSERT_FALSE(text.ok());
    EXPECT_THAT(text.error().text(), ::testing::StartsWith("Failed to serialize config: "));
}

}  // namespace
}  // namespace tallyvox
