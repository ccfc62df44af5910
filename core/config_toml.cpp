// The TOML form of Config: reading a parsed document into the record and writing the record back.
#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>

#include <toml++/toml.h>

#include "core/config.hpp"

namespace tallyvox {
namespace {

// Thrown by the readers below and turned into an Error by parse_config, so a reader can give up at
// any depth without passing a result upward.
struct Failure {
    std::string text;
};

std::string position(const toml::node& node) {
    const auto& begin = node.source().begin;
    if (!begin) return {};
    return " at line " + std::to_string(begin.line) + ", column " + std::to_string(begin.column);
}

std::string kind_name(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string: return "string";
        case toml::node_type::integer: return "integer";
        case toml::node_type::floating_point: return "floating point";
        case toml::node_type::boolean: return "boolean";
        case toml::node_type::table: return "table";
        case toml::node_type::array: return "array";
        case toml::node_type::date: return "date";
        case toml::node_type::time: return "time";
        case toml::node_type::date_time: return "date-time";
        default: return "value";
    }
}

[[noreturn]] void wrong_kind(const toml::node& node, const std::string& key, const char* expected) {
    throw Failure{"invalid type: " + kind_name(node) + ", expected " + expected + " for key `" + key + "`" +
                  position(node)};
}

// Gives the shortest digits that read back as the same double, for error texts only; the file
// itself is written by append_float.
std::string float_text(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, ec == std::errc() ? end : buffer);
}

// Reads the members of one table; every lookup names the key's full path in its error.
class TableReader {
public:
    // Keeps a reference, so the table must outlive the reader.
    TableReader(const toml::table& table, std::string prefix) : table_(table), prefix_(std::move(prefix)) {}

    const toml::node* find(std::string_view key) const { return table_.get(key); }

    // Names the table rather than the full key, and gives the table's position since the field has
    // none: missing field `base_url` for key `broker`. At the root the prefix is empty and that
    // part is left out.
    [[noreturn]] void missing(std::string_view key) const {
        std::string where = prefix_.empty() ? "" : " for key `" + prefix_ + "`";
        throw Failure{"missing field `" + std::string(key) + "`" + where + position(table_)};
    }

    // Absent and wrong are kept apart: a missing key gives nullopt, a value of another kind
    // throws. boolean, integer, number and limit do the same.
    std::optional<std::string> text(std::string_view key) const {
        const toml::node* node = find(key);
        if (!node) return std::nullopt;
        if (auto v = node->as_string()) return v->get();
        wrong_kind(*node, path(key), "a string");
    }
    std::string required_text(std::string_view key) const {
        auto v = text(key);
        if (!v) missing(key);
        return *v;
    }
    std::optional<bool> boolean(std::string_view key) const {
        const toml::node* node = find(key);
        if (!node) return std::nullopt;
        if (auto v = node->as_boolean()) return v->get();
        wrong_kind(*node, path(key), "a boolean");
    }
    // An integer within [low, high].
    std::optional<int64_t> integer(std::string_view key, int64_t low, int64_t high, const char* expected) const {
        const toml::node* node = find(key);
        if (!node) return std::nullopt;
        auto v = node->as_integer();
        if (!v) wrong_kind(*node, path(key), expected);
        // Both ends are allowed. For client_id, 2147483647 passes and 2147483648 is refused, which
        // is what lets read_broker narrow to int32_t.
        if (v->get() < low || v->get() > high)
            throw Failure{"invalid value: integer `" + std::to_string(v->get()) + "`, expected " + expected +
                          " for key `" + path(key) + "`" + position(*node)};
        return v->get();
    }
    // TOML integers are accepted where a float is expected.
    std::optional<double> number(std::string_view key) const {
        const toml::node* node = find(key);
        if (!node) return std::nullopt;
        if (auto v = node->as_floating_point()) return v->get();
        if (auto v = node->as_integer()) return static_cast<double>(v->get());
        wrong_kind(*node, path(key), "a floating-point number");
    }
    // A [risk] limit: any number, checked by the limits' own rule.
    std::optional<double> limit(std::string_view key) const {
        const toml::node* node = find(key);
        if (!node) return std::nullopt;
        double value;
        std::string shown;
        if (auto v = node->as_floating_point()) {
            value = v->get();
            shown = "floating point `" + float_text(value) + "`";
        } else if (auto v = node->as_integer()) {
            value = static_cast<double>(v->get());
            shown = "integer `" + std::to_string(v->get()) + "`";
        } else {
            wrong_kind(*node, path(key), "a number");
        }
        // risk_value_problem gets the bare key, not the full path, and answers with the wording
        // that goes after `expected`; an empty answer means the value is accepted.
        if (auto problem = risk_value_problem(key, value))
            throw Failure{"invalid value: " + shown + ", expected " + *problem + " for key `" + path(key) + "`" +
                          position(*node)};
        return value;
    }
    const toml::table* table(std::string_view key) const {
        const toml::node* node = find(key);
        if (!node) return nullptr;
        if (auto t = node->as_table()) return t;
        wrong_kind(*node, path(key), "a table");
    }
    // The prefix `hotkeys[0]` and the key `action` give `hotkeys[0].action`; at the root `theme`
    // stays `theme`.
    std::string path(std::string_view key) const {
        return prefix_.empty() ? std::string(key) : prefix_ + "." + std::string(key);
    }

private:
    const toml::table& table_;
    std::string prefix_;
};

BrokerConfig read_broker(const toml::table& table) {
    TableReader r(table, "broker");
    BrokerConfig b;
    if (const toml::node* node = r.find("broker_type")) {
        // Cannot be empty here: the key was just found, and a value that is not a string throws.
        auto name = r.text("broker_type");
        auto type = parse_broker_type(*name);
        if (!type)
            throw Failure{"unknown variant `" + *name + "`, expected `dxtrade` or `ibkr` for key `broker.broker_type`" +
                          position(*node)};
        b.broker_type = *type;
    }
    // The one field [broker] must have; an empty string still passes.
    b.base_url = r.required_text("base_url");
    b.gateway_address = r.text("gateway_address");
    if (auto id = r.integer("client_id", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                            "a signed 32-bit integer"))
        b.client_id = static_cast<int32_t>(*id);
    b.username = r.text("username");
    b.password = r.text("password");
    return b;
}

AccountConfig read_account(const toml::table& table) {
    TableReader r(table, "account");
    AccountConfig a;
    a.id = r.text("id");
    a.allow_live = r.boolean("allow_live").value_or(false);
    return a;
}

TuiConfig read_tui(const toml::table& table) {
    TableReader r(table, "tui");
    TuiConfig t;
    // TOML integers are signed 64-bit, so the upper half of uint64_t cannot occur and the cast
    // keeps the value.
    if (auto ms = r.integer("refresh_ms", 0, std::numeric_limits<int64_t>::max(), "an unsigned 64-bit integer"))
        t.refresh_ms = static_cast<uint64_t>(*ms);
    t.debug_log = r.text("debug_log");
    return t;
}

RiskLimits read_risk(const toml::table& table) {
    TableReader r(table, "risk");
    RiskLimits limits;
    limits.max_order_quantity = r.limit("max_order_quantity");
    limits.max_order_value = r.limit("max_order_value");
    limits.max_price_deviation_pct = r.limit("max_price_deviation_pct");
    limits.max_position_quantity = r.limit("max_position_quantity");
    // Read as an integer, unlike the other limits, because it counts orders: 2.5 is a wrong kind,
    // and 0 is below the lower bound.
    limits.max_open_orders = r.integer("max_open_orders", 1, std::numeric_limits<int64_t>::max(),
                                       "a whole number above zero");
    limits.max_daily_loss = r.limit("max_daily_loss");
    return limits;
}

TradingConfig read_trading(const toml::table& table) {
    TableReader r(table, "trading");
    TradingConfig t;
    // Assigned only when present, so a missing key keeps the 5000 ms set in TradingConfig. Zero is
    // refused; 1 and a full day, 86400000, are both accepted.
    if (auto ms = r.integer("max_quote_age_ms", 1, kMaxQuoteAgeMs,
                            "a whole number of milliseconds from 1 to 86400000"))
        t.max_quote_age_ms = *ms;
    if (auto sound = r.boolean("fill_sound")) t.fill_sound = *sound;
    return t;
}

// The result replaces the whole list rather than adding to the defaults, so `hotkeys = []` means
// no bindings at all.
std::vector<HotkeyBinding> read_hotkeys(const toml::node& node) {
    auto array = node.as_array();
    if (!array) wrong_kind(node, "hotkeys", "an array of tables");
    std::vector<HotkeyBinding> list;
    for (size_t i = 0; i < array->size(); ++i) {
        const toml::node& item = *array->get(i);
        std::string key = "hotkeys[" + std::to_string(i) + "]";
        auto table = item.as_table();
        if (!table) wrong_kind(item, key, "a table");
        TableReader r(*table, key);
        HotkeyBinding h;
        h.key = r.required_text("key");
        h.action = r.required_text("action");
        h.quantity = r.number("quantity");
        h.price_offset = r.number("price_offset");
        list.push_back(std::move(h));
    }
    return list;
}

// Sections are read in a fixed order and the first problem ends the reading, so a file with
// several mistakes reports one at a time. Keys that no reader asks for raise no error, but they
// have no place in Config and are gone after the next save.
Config read_root(const toml::table& root) {
    TableReader r(root, "");
    Config c;
    const toml::table* broker = r.table("broker");
    if (!broker) r.missing("broker");
    c.broker = read_broker(*broker);
    if (auto account = r.table("account")) c.account = read_account(*account);
    if (auto tui = r.table("tui")) c.tui = read_tui(*tui);
    if (auto risk = r.table("risk")) c.risk = read_risk(*risk);
    if (auto trading = r.table("trading")) c.trading = read_trading(*trading);
    if (auto hotkeys = r.find("hotkeys")) c.hotkeys = read_hotkeys(*hotkeys);
    c.theme = r.text("theme");
    return c;
}

// --- writing ---

void append_quoted(std::string& out, std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    out += '"';
    for (char ch : text) {
        // As a signed char, a byte of 0x80 or more would be negative and pass for a control
        // character; unsigned, the bytes of a UTF-8 sequence go through unchanged.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xf];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

// Plain decimal notation, always with a fraction part: 1 → 1.0, 0.05 → 0.05.
void append_float(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "nan";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    // Fixed notation can be long: the largest double takes 309 digits and the smallest positive
    // one 326 characters, both within 400.
    char buffer[400];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    std::string_view digits(buffer, ec == std::errc() ? static_cast<size_t>(end - buffer) : 0);
    out += digits;
    // Without a point TOML would read the value back as an integer: 100 comes out of to_chars as
    // `100` and is written as `100.0`.
    if (digits.find('.') == std::string_view::npos) out += ".0";
}

// Builds the text from top to bottom. In TOML a key belongs to the last header above it, so the
// order of the calls decides which table each key lands in, and top-level keys must come before
// the first table call.
class TomlWriter {
public:
    void table(std::string_view header) {
        if (!out_.empty()) out_ += '\n';
        out_ += header;
        out_ += '\n';
    }
    void text(std::string_view key, std::string_view value) {
        start(key);
        append_quoted(out_, value);
        out_ += '\n';
    }
    void integer(std::string_view key, int64_t value) {
        start(key);
        out_ += std::to_string(value);
        out_ += '\n';
    }
    void boolean(std::string_view key, bool value) {
        start(key);
        out_ += value ? "true\n" : "false\n";
    }
    void number(std::string_view key, double value) {
        start(key);
        append_float(out_, value);
        out_ += '\n';
    }
    // The value goes out unquoted and unescaped, so it must already be valid TOML.
    void raw(std::string_view key, std::string_view value) {
        start(key);
        out_ += value;
        out_ += '\n';
    }
    std::string take() { return std::move(out_); }

private:
    void start(std::string_view key) {
        out_ += key;
        out_ += " = ";
    }
    std::string out_;
};

}  // namespace

// Syntax errors come from toml++ as parse_error, wrong or missing fields from read_root as
// Failure; each ends as an Error with a position where one is known, so no exception of either
// kind reaches the caller.
Result<Config> parse_config(std::string_view text, std::string_view source) {
    toml::table root;
    try {
        root = toml::parse(text, source);
    } catch (const toml::parse_error& e) {
        std::string message(e.description());
        const auto& begin = e.source().begin;
        if (begin) message += " at line " + std::to_string(begin.line) + ", column " + std::to_string(begin.column);
        return Error::config(message);
    }
    try {
        return read_root(root);
    } catch (const Failure& f) {
        return Error::config(f.text);
    }
}

Result<std::string> config_to_toml(const Config& c) {
    // refresh_ms is unsigned and may exceed what a TOML integer holds: 9223372036854775807 is
    // written, one more is refused. Without this check the cast further down would turn it
    // negative.
    if (c.tui.refresh_ms > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return Error::config("Failed to serialize config: refresh_ms " + std::to_string(c.tui.refresh_ms) +
                             " is too large for a TOML integer");
    TomlWriter w;
    // An empty list needs an explicit entry, because leaving the key out would bring the default
    // bindings back on the next load. It stands here, above [broker], to stay a top-level key;
    // theme does for the same reason.
    if (c.hotkeys.empty()) w.raw("hotkeys", "[]");
    if (c.theme) w.text("theme", *c.theme);

    w.table("[broker]");
    w.text("broker_type", broker_type_text(c.broker.broker_type));
    w.text("base_url", c.broker.base_url);
    if (c.broker.gateway_address) w.text("gateway_address", *c.broker.gateway_address);
    if (c.broker.client_id) w.integer("client_id", *c.broker.client_id);

    w.table("[account]");
    if (c.account.id) w.text("id", *c.account.id);
    w.boolean("allow_live", c.account.allow_live);

    w.table("[tui]");
    w.integer("refresh_ms", static_cast<int64_t>(c.tui.refresh_ms));
    if (c.tui.debug_log) w.text("debug_log", *c.tui.debug_log);

    if (c.risk != RiskLimits{}) {
        w.table("[risk]");
        if (c.risk.max_order_quantity) w.number("max_order_quantity", *c.risk.max_order_quantity);
        if (c.risk.max_order_value) w.number("max_order_value", *c.risk.max_order_value);
        if (c.risk.max_price_deviation_pct) w.number("max_price_deviation_pct", *c.risk.max_price_deviation_pct);
        if (c.risk.max_position_quantity) w.number("max_position_quantity", *c.risk.max_position_quantity);
        if (c.risk.max_open_orders) w.integer("max_open_orders", *c.risk.max_open_orders);
        if (c.risk.max_daily_loss) w.number("max_daily_loss", *c.risk.max_daily_loss);
    }

    // When one value differs from its default both are written, so the file shows the section in
    // full. With both at their defaults it is left out, and a later load fills in the same values.
    if (c.trading != TradingConfig{}) {
        w.table("[trading]");
        w.integer("max_quote_age_ms", c.trading.max_quote_age_ms);
        w.boolean("fill_sound", c.trading.fill_sound);
    }

    // Each `[[hotkeys]]` header adds one element to the array, so the order of the bindings
    // survives a save and load.
    for (const HotkeyBinding& h : c.hotkeys) {
        w.table("[[hotkeys]]");
        w.text("key", h.key);
        w.text("action", h.action);
        if (h.quantity) w.number("quantity", *h.quantity);
        if (h.price_offset) w.number("price_offset", *h.price_offset);
    }
    return w.take();
}

}  // namespace tallyvox
