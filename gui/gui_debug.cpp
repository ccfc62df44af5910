/*
 * Formats optional values as short readable text for diagnostic lines, and passes such lines to
 * the log while the debug flag is on.
 */
#include "gui/gui_debug.hpp"

#include <charconv>
#include <cmath>

#include "core/debug.hpp"

namespace tallyvox::gui {

bool gui_debug_enabled() {
    static DebugFlag flag;
    return flag.enabled();
}

void gui_debug_line(std::string_view line) {
    if (gui_debug_enabled()) log_line(line);
}

std::string number_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, res.ptr);
}

std::string optional_number_text(const std::optional<double>& value) {
    if (!value) return "None";
    std::string text = number_text(*value);
    // std::to_chars gives the shortest text that reads back as the same number, so 100.0 comes out
    // as 100 and gets .0 here, while 150.5 and 1e+30 are left alone. Infinity and NaN are kept
    // out, or Some(inf) would become Some(inf.0).
    if (std::isfinite(*value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return "Some(" + text + ")";
}

namespace {
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        // Only quotes and backslashes are escaped; a line feed passes through unchanged.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}
}  // namespace

std::string optional_text(const std::optional<std::string>& value) {
    return value ? "Some(" + quoted(*value) + ")" : "None";
}

std::string optional_fields_text(const std::optional<std::map<std::string, std::string>>& value) {
    if (!value) return "None";
    std::string out = "Some({";
    bool first = true;
    for (const auto& [k, v] : *value) {
        if (!first) out += ", ";
        first = false;
        out += quoted(k) + ": " + quoted(v);
    }
    return out + "})";
}

}  // namespace tallyvox::gui
