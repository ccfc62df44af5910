// get_config, save_config, save_theme, get_hotkeys.
#include <variant>

#include "gui/commands/commands.hpp"
#include "gui/commands/payloads.hpp"
#include "gui/config_reload.hpp"

namespace tallyvox::gui {

// Everything is gathered inside one hold of the config lock, so the payload can't mix two
// configurations. The reload call takes the optional by reference and therefore runs before any
// field is read from it. What it returns goes to the page as `unloaded`, next to whatever
// configuration there is.
Answer get_config(CommandContext& ctx) {
    return ctx.state->config.with([&](std::optional<Config>& config) {
        ConfigPayload p;
        p.unloaded = reload_unloaded_config(*ctx.state, config);
        // A failed credential load is not an error here: the username and password_stored just
        // keep the payload's defaults.
        if (auto creds = ctx.services.load_credentials(); creds.ok()) {
            p.username = creds->username;
            // The page learns only that a password exists, not the password. save_config depends
            // on this when it takes an empty password field as "unchanged".
            p.password_stored = !creds->password.empty();
        }
        // Without a loaded configuration the payload goes out with its default fields, and the
        // answer is still a success.
        if (config) {
            p.broker_type = std::string(broker_type_text(config->broker.broker_type));
            p.base_url = config->broker.base_url;
            p.gateway_address = config->broker.gateway_address.value_or("");
            p.client_id = config->broker.client_id;
            p.account_id = config->account.id.value_or("");
            p.allow_live = config->account.allow_live;
            p.theme = config->theme;
            p.risk = config->risk;
            p.trading = config->trading;
        }
        return Answer::json(config_payload_json(p));
    });
}

namespace {

// The dialog's limits: each key a number, or null or left out for no limit. Without the "risk"
// object the loaded limits stay.
std::variant<std::optional<RiskLimits>, std::string> risk_from_payload(const Json& payload) {
    // There are three outcomes: an empty optional (keep the loaded limits), a filled one (replace
    // them) or a string saying what is wrong. A given object replaces the whole set:
    // {"max_open_orders": 5} sets that limit and clears the other five.
    auto it = payload.find("risk");
    if (it == payload.end() || it->is_null()) return std::optional<RiskLimits>{};
    if (!it->is_object()) return std::string("invalid args `config.risk` for command `save_config`: expected an object");
    const Json& risk = *it;
    RiskLimits limits;
    std::string problem;
    auto read = [&](const char* key) -> std::optional<double> {
        auto v = risk.find(key);
        // Once a problem is noted, later reads return nothing, so the message names the first bad
        // key in the order of the reads below.
        if (v == risk.end() || v->is_null() || !problem.empty()) return std::nullopt;
        if (!v->is_number()) {
            problem = std::string(key) + " must be a number";
            return std::nullopt;
        }
        const double value = v->get<double>();
        if (auto expected = risk_value_problem(key, value)) {
            problem = std::string(key) + " must be " + *expected;
            return std::nullopt;
        }
        return value;
    };
    limits.max_order_quantity = read("max_order_quantity");
    limits.max_order_value = read("max_order_value");
    limits.max_price_deviation_pct = read("max_price_deviation_pct");
    limits.max_position_quantity = read("max_position_quantity");
    // The count is read as a double like the other limits and then cast, which drops any fraction:
    // 5.0 becomes 5.
    if (auto open = read("max_open_orders")) limits.max_open_orders = static_cast<int64_t>(*open);
    limits.max_daily_loss = read("max_daily_loss");
    // The problem is looked at only after all six reads. Limits with gaps left by a bad value are
    // therefore not returned.
    if (!problem.empty()) return problem;
    return std::optional<RiskLimits>{limits};
}

// The [trading] settings: each key optional, keeping the loaded value when left out. Without the
// "trading" object the loaded settings stay.
std::variant<TradingConfig, std::string> trading_from_payload(const Json& payload, TradingConfig loaded) {
    // `loaded` is the function's own copy, so a bad second key can't leave the caller's settings
    // half changed.
    auto it = payload.find("trading");
    if (it == payload.end() || it->is_null()) return loaded;
    if (!it->is_object()) return std::string("trading must be an object");
    if (auto age = it->find("max_quote_age_ms"); age != it->end() && !age->is_null()) {
        // The integer test comes first because get<int64_t> would cut 1.5 down to 1 without
        // complaint. Both ends of the range, 1 and kMaxQuoteAgeMs, are accepted.
        if (!age->is_number_integer() || age->get<int64_t>() < 1 || age->get<int64_t>() > kMaxQuoteAgeMs) {
            return std::string("max_quote_age_ms must be a whole number of milliseconds from 1 to ") +
                   std::to_string(kMaxQuoteAgeMs);
        }
        loaded.max_quote_age_ms = age->get<int64_t>();
    }
    if (auto sound = it->find("fill_sound"); sound != it->end() && !sound->is_null()) {
        if (!sound->is_boolean()) return std::string("fill_sound must be true or false");
        loaded.fill_sound = sound->get<bool>();
    }
    return loaded;
}

}  // namespace

// The arguments are checked before the lock is taken and before anything is written. Then, under
// the lock, the credentials are stored, the config file is written and the loaded configuration is
// replaced, in that order, with a return at the first failure.
Answer save_config(CommandContext& ctx, const Json& args) {
    const Json& payload = args.at("config");
    // A key that is missing or null reads as an empty string, so the code below treats "left out"
    // and "cleared" alike.
    auto text = [&](const char* key) {
        auto it = payload.find(key);
        return it == payload.end() || it->is_null() ? std::string() : it->get<std::string>();
    };
    std::optional<int32_t> client_id;
    if (auto it = payload.find("client_id"); it != payload.end() && !it->is_null()) {
        double id = it->get<double>();
        // The range is tested on the double, because casting a value that int32_t can't hold is
        // undefined behaviour. Within the range a fraction is dropped: 7.9 becomes 7.
        if (id < INT32_MIN || id > INT32_MAX) {
            return Answer::error("invalid args `config.client_id` for command `save_config`: out of range");
        }
        client_id = static_cast<int32_t>(id);
    }

    auto risk = risk_from_payload(payload);
    if (auto* problem = std::get_if<std::string>(&risk)) return Answer::error("Failed to save config: " + *problem);
    const auto& new_risk = std::get<std::optional<RiskLimits>>(risk);
    // This is a trial run against default settings, and its result is thrown away. Whether the
    // payload is refused doesn't depend on the starting settings, so once this passes, the
    // std::get on the same call under the lock can't throw.
    if (auto checked = trading_from_payload(payload, TradingConfig{}); std::holds_alternative<std::string>(checked)) {
        return Answer::error("Failed to save config: " + std::get<std::string>(checked));
    }

    bool replace_file = false;
    if (auto it = payload.find("replace_file"); it != payload.end() && !it->is_null()) {
        if (!it->is_boolean())
            return Answer::error("invalid args `config.replace_file` for command `save_config`: expected a boolean");
        replace_file = it->get<bool>();
    }

    // The lock is held from the copy through the write, so a save_theme cannot land in between
    // and be lost. Without a loaded configuration the new one starts from the defaults (the
    // default hotkeys among them).
    auto answer = ctx.state->config.with([&](std::optional<Config>& config) -> std::optional<Answer> {
        // A file that failed to load holds settings the dialog never saw: writing the dialog's
        // values over it would lose them without a word.
        auto unloaded = reload_unloaded_config(*ctx.state, config);
        // The lambda returns an Answer only to refuse or report a failure; an empty optional means
        // the save went through.
        if (unloaded && !replace_file) {
            return Answer::error(unloaded->path.string() + " failed to load (" + unloaded->where_and_why() +
                                 "); it is kept as it is until you fix it or choose to replace it");
        }
        // The page never has the stored password, so an empty field means "keep it".
        std::string password = text("password");
        if (password.empty()) {
            if (auto creds = ctx.services.load_credentials(); creds.ok()) password = creds->password;
        }
        // Credentials go first, so a failure here returns while the config file and the loaded
        // configuration are still untouched.
        if (auto saved = ctx.services.save_credentials(text("username"), password); !saved.ok()) {
            return Answer::error("Failed to save credentials: " + saved.error().display());
        }
        // Working on a copy carries over what the dialog doesn't send, such as the theme and the
        // hotkeys. The broker and account parts are rebuilt from defaults instead, so a field the
        // user emptied, such as the gateway address, really is cleared.
        Config next = config ? *config : Config{};
        next.broker = BrokerConfig{};
        // Any word other than "ibkr", an empty one included, selects dxtrade.
        next.broker.broker_type = text("broker_type") == "ibkr" ? BrokerType::ibkr : BrokerType::dxtrade;
        next.broker.base_url = text("base_url");
        if (auto gateway = text("gateway_address"); !gateway.empty()) next.broker.gateway_address = gateway;
        next.broker.client_id = client_id;
        next.account = AccountConfig{};
        if (auto account = text("account_id"); !account.empty()) next.account.id = account;
        next.account.allow_live = payload.at("allow_live").get<bool>();
        if (new_risk) next.risk = *new_risk;
        next.trading = std::get<TradingConfig>(trading_from_payload(payload, next.trading));

        // The copy is written to disk before it replaces the loaded configuration, so a failed
        // write leaves memory as it was.
        if (auto saved = Config::save(next); !saved.ok()) {
            return Answer::error("Failed to save config: " + saved.error().display());
        }
        config = std::move(next);
        // The record of the unreadable file is dropped only now, after a successful write has
        // replaced that file.
        if (unloaded) ctx.state->unloaded_config.set(std::nullopt);
        return std::nullopt;
    });
    if (answer) return *answer;
    // The event goes out after the lock is released, so a listener that asks for the hotkeys again
    // doesn't find it held by this command.
    ctx.host.emit("hotkeys-updated", "null");
    return Answer::null();
}

Answer save_theme(CommandContext& ctx, const Json& args) {
    const std::string theme = args.at("theme").get<std::string>();
    return ctx.state->config.with([&](std::optional<Config>& config) {
        // With nothing loaded there is no configuration to put the theme in. Returning here also
        // keeps a file that failed to load from being overwritten with defaults.
        if (!config) return Answer::null();
        // Both an empty name and "default" are stored as no theme at all, so there is a single
        // form for the default.
        if (theme.empty() || theme == "default") {
            config->theme.reset();
        } else {
            config->theme = theme;
        }
        if (auto saved = Config::save(*config); !saved.ok()) {
            return Answer::error("Failed to save config: " + saved.error().display());
        }
        return Answer::null();
    });
}

Answer get_hotkeys(CommandContext& ctx) {
    // The list is copied out under the lock and turned into JSON after it. Without a configuration
    // the list is empty, not the default hotkeys.
    auto hotkeys = ctx.state->config.with([](std::optional<Config>& config) {
        return config ? config->hotkeys : std::vector<HotkeyBinding>{};
    });
    return Answer::json(hotkeys_json(hotkeys));
}

}  // namespace tallyvox::gui
