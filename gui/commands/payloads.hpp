#pragma once
// The JSON records exchanged with the page, each with its keys in their fixed order.
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/daily_loss_lock.hpp"
#include "core/state.hpp"
#include "core/unloaded_config.hpp"

namespace tallyvox::gui {

// {"connected":..,"account":..,"state":..}
std::string state_payload_json(bool connected, const std::optional<AppState>& state);

// The configuration dialog's keys, with the [risk] limits and the [trading] settings as objects.
struct ConfigPayload {
    std::string broker_type = "dxtrade";
    std::string base_url;
    std::string username;
    // Whether the keyring holds a password; the password itself never goes to the page.
    bool password_stored = false;
    std::string gateway_address;
    std::optional<int64_t> client_id;
    std::string account_id;
    bool allow_live = false;
    std::optional<std::string> theme;
    RiskLimits risk;
    TradingConfig trading;
    // The settings file that failed to load, if one did: {"summary","path","would_be_lost"}.
    std::optional<UnloadedConfig> unloaded;
};
std::string config_payload_json(const ConfigPayload& payload);

struct SymbolInfo {
    std::string symbol;
    std::string description;
    std::optional<std::string> borrow_status;  // "ETB" or "HTB"; the key is left out when unknown
};
std::string symbol_info_json(const SymbolInfo& info);

std::string hotkeys_json(const std::vector<HotkeyBinding>& hotkeys);
std::string text_list_json(const std::vector<std::string>& texts);
std::string text_json(const std::string& text);
// {"warning":..}: why orders.db is not being written, or null once it writes.
std::string order_log_health_json(const std::optional<std::string>& warning);

// {"connected":..,"account":..,"status":"Connected"|"Disconnected"}
std::string connection_status_json(bool connected, const std::optional<std::string>& account);
// {"order_code":..,"symbol":..,"reason":..}: a broker's refusal of an order, as it happens.
// {"loss":..,"limit":..,"until":"%Y-%m-%dT%H:%M:%SZ"} while the daily-loss lock holds, else null.
std::string daily_loss_lock_json(const std::optional<DailyLossLock>& lock);
std::string order_rejected_json(const std::string& order_code, const std::string& symbol, const std::string& reason);

}  // namespace tallyvox::gui
