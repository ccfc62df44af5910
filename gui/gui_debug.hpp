#pragma once
// The desktop program's own debug switch and the value texts its diagnostic lines use.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tallyvox::gui {

// Computed once, on first use, from TALLYVOX_DEBUG.
bool gui_debug_enabled();
// Writes the line (plus a line feed) only when the program's debug flag is on.
void gui_debug_line(std::string_view line);

// A number as the diagnostics print it: 100 for 100.0, 150.5 for 150.5.
std::string number_text(double value);
// None, or Some(100.0) / Some(150.5).
std::string optional_number_text(const std::optional<double>& value);
// None, or Some("text").
std::string optional_text(const std::optional<std::string>& value);
// None, or Some({"KEY": "value", ...}).
std::string optional_fields_text(const std::optional<std::map<std::string, std::string>>& value);

}  // namespace tallyvox::gui
