#pragma once
// The settings file config.toml: the record that holds it, reading and writing it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/risk_limits.hpp"

namespace tallyvox {

enum class BrokerType { dxtrade, ibkr };

// "dxtrade" or "ibkr", as written in the file and answered by each connector's broker_name.
std::string_view broker_type_text(BrokerType type);
// Only the exact lower-case texts are accepted.
std::optional<BrokerType> parse_broker_type(std::string_view text);

struct BrokerConfig {
    BrokerType broker_type = BrokerType::dxtrade;
    std::string base_url;
    std::optional<std::string> gateway_address;
    std::optional<int32_t> client_id;
    // Read from an old file so they can be moved into the keyring; never written.
    std::optional<std::string> username;
    std::optional<std::string> password;
    bool operator==(const BrokerConfig&) const = default;
};

struct AccountConfig {
    std::optional<std::string> id;
    bool allow_live = false;
    bool operator==(const AccountConfig&) const = default;
};

// Carried and written back only; nothing acts on these values.
struct TuiConfig {
    uint64_t refresh_ms = 100;
    std::optional<std::string> debug_log;
    bool operator==(const TuiConfig&) const = default;
};

// The largest max_quote_age_ms a setting may name: a day.
inline constexpr int64_t kMaxQuoteAgeMs = 86'400'000;

// [trading]: how the page and the order checks treat quotes and fills.
struct TradingConfig {
    // A limit priced off a quote older than this is refused; market orders and closes still go.
    int64_t max_quote_age_ms = 5000;
    // A short sound announces each fill.
    bool fill_sound = true;
    bool operator==(const TradingConfig&) const = default;
};

struct HotkeyBinding {
    std::string key;
    std::string action;
    std::optional<double> quantity;
    std::optional<double> price_offset;
    bool operator==(const HotkeyBinding&) const = default;
};

// The six built-in bindings, freshly built on each call.
std::vector<HotkeyBinding> default_hotkeys();

// $HOME/.config/tallyvox/config.toml; "Cannot determine home directory" when HOME is unset
// or not valid UTF-8.
Result<std::filesystem::path> default_config_path();

struct Config {
    BrokerConfig broker;
    AccountConfig account;
    TuiConfig tui;
    RiskLimits risk;
    TradingConfig trading;
    std::vector<HotkeyBinding> hotkeys = default_hotkeys();
    std::optional<std::string> theme;
    bool operator==(const Config&) const = default;

    // Reads the file and moves a username and password found in it into the keyring
    // (rewriting the file without them once the keyring holds them). The returned record
    // never carries username or password.
    static Result<Config> load(const std::filesystem::path& path);
    // Writes the record to `path`, or to default_config_path() when the path is absent or empty.
    // The file it replaces is kept as config.toml.bak unless `backup` says otherwise; a backup
    // that cannot be written stops the save.
    enum class Backup { keep, none };
    static Result<void> save(const Config& config, const std::optional<std::filesystem::path>& path = std::nullopt,
                             Backup backup = Backup::keep);
};

// --- The pieces load and save are made of, for callers and tests that need one alone. ---

// Reads and parses the file without touching the keyring; username and password stay as found.
Result<Config> read_config_file(const std::filesystem::path& path);
// Parses TOML text; `source` names the file in error texts.
Result<Config> parse_config(std::string_view text, std::string_view source);
// The exact text save writes.
Result<std::string> config_to_toml(const Config& config);

// Stores a pair in the keyring; save_credentials in production.
using CredentialWriter = std::function<Result<void>(const std::string& username, const std::string& password)>;
// Takes username and password out of `config`. When both were present and non-empty and
// `store` keeps them, the record is saved to `path` without them. Failures are dropped.
void move_credentials_to_store(Config& config, const std::filesystem::path& path, const CredentialWriter& store);

}  // namespace tallyvox
