/*
 * Turns session state, settings and status values into compact JSON text for the page. Builders
 * fill an ordered_json, which keeps keys in the order they are assigned, so moving an assignment
 * changes the output. Optional values go through or_null, which keeps the key present with null.
 * Text is dumped with the replace handler: a byte sequence that is not valid UTF-8 becomes a
 * replacement character, where the default handler would throw. The functions share no state and
 * work only from their arguments.
 */
#include "gui/commands/payloads.hpp"

#include <nlohmann/json.hpp>

namespace tallyvox::gui {

using OrderedJson = nlohmann::ordered_json;

namespace {
template <class T>
OrderedJson or_null(const std::optional<T>& v) {
    // Both branches name OrderedJson because the conditional needs one common type. A stored 0 or
    // empty string is still a value and comes out as such, not as null.
    return v ? OrderedJson(*v) : OrderedJson(nullptr);
}
// Every [risk] key, null where no limit is set.
OrderedJson risk_limits_json(const RiskLimits& r) {
    OrderedJson j;
    j["max_order_quantity"] = or_null(r.max_order_quantity);
    j["max_order_value"] = or_null(r.max_order_value);
    j["max_price_deviation_pct"] = or_null(r.max_price_deviation_pct);
    j["max_position_quantity"] = or_null(r.max_position_quantity);
    j["max_open_orders"] = or_null(r.max_open_orders);
    j["max_daily_loss"] = or_null(r.max_daily_loss);
    return j;
}
}  // namespace

// Joins the text by hand because AppState appends its own JSON straight to the string. The outer
// braces, commas and key names are therefore kept right here, not by the library.
std::string state_payload_json(bool connected, const std::optional<AppState>& state) {
    std::string out = connected ? "{\"connected\":true,\"account\":" : "{\"connected\":false,\"account\":";
    // The account is null both without a state and when the state has no current account. It goes
    // through the JSON library so that quotes and backslashes in it are escaped.
    out += or_null(state ? state->current_account_id() : std::nullopt)
               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += ",\"state\":";
    if (state) {
        state->write_json(out);
    } else {
        out += "null";
    }
    out += '}';
    return out;
}

std::string config_payload_json(const ConfigPayload& p) {
    OrderedJson j;
    j["broker_type"] = p.broker_type;
    j["base_url"] = p.base_url;
    j["username"] = p.username;
    j["password_stored"] = p.password_stored;
    j["gateway_address"] = p.gateway_address;
    j["client_id"] = or_null(p.client_id);
    j["account_id"] = p.account_id;
    j["allow_live"] = p.allow_live;
    j["theme"] = or_null(p.theme);
    j["risk"] = risk_limits_json(p.risk);
    // A braced list of pairs that each start with a string becomes an object, not an array of
    // arrays.
    j["trading"] = {{"max_quote_age_ms", p.trading.max_quote_age_ms}, {"fill_sound", p.trading.fill_sound}};
    // The key is written either way, so null says that no load problem is remembered.
    if (p.unloaded) {
        OrderedJson problem;
        problem["summary"] = p.unloaded->summary();
        problem["path"] = p.unloaded->path.string();
        problem["would_be_lost"] = p.unloaded->would_be_lost;
        j["file_problem"] = std::move(problem);
    } else {
        j["file_problem"] = nullptr;
    }
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string order_log_health_json(const std::optional<std::string>& warning) {
    OrderedJson j;
    j["warning"] = or_null(warning);
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string symbol_info_json(const SymbolInfo& info) {
    OrderedJson j;
    j["symbol"] = info.symbol;
    j["description"] = info.description;
    if (info.borrow_status) j["borrow_status"] = *info.borrow_status;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string hotkeys_json(const std::vector<HotkeyBinding>& hotkeys) {
    // Starting from array() makes an empty list come out as "[]"; a default-constructed value
    // would dump as "null".
    OrderedJson list = OrderedJson::array();
    for (const auto& h : hotkeys) {
        OrderedJson j;
        j["key"] = h.key;
        j["action"] = h.action;
        j["quantity"] = or_null(h.quantity);
        j["price_offset"] = or_null(h.price_offset);
        list.push_back(std::move(j));
    }
    return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string text_list_json(const std::vector<std::string>& texts) {
    return OrderedJson(texts).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string text_json(const std::string& text) {
    // Yields a JSON string literal, quotes included: a"b becomes "a\"b".
    return OrderedJson(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string connection_status_json(bool connected, const std::optional<std::string>& account) {
    OrderedJson j;
    j["connected"] = connected;
    j["account"] = or_null(account);
    j["status"] = connected ? "Connected" : "Disconnected";
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string order_rejected_json(const std::string& order_code, const std::string& symbol, const std::string& reason) {
    OrderedJson j;
    j["order_code"] = order_code;
    j["symbol"] = symbol;
    j["reason"] = reason;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string daily_loss_lock_json(const std::optional<DailyLossLock>& lock) {
    // The bare word null is itself a complete JSON document, so the page can parse either answer
    // the same way.
    if (!lock) return "null";
    OrderedJson j;
    j["loss"] = lock->loss;
    j["limit"] = lock->limit;
    j["until"] = epoch_ms_to_iso(
        std::chrono::duration_cast<std::chrono::milliseconds>(lock->until.time_since_epoch()).count());
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tallyvox::gui
