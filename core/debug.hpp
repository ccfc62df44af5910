#pragma once
// Diagnostics: single lines on standard error, each handed over in one write.
#include <mutex>
#include <string>
#include <string_view>

namespace tallyvox {

// A once-computed debug switch read from TALLYVOX_DEBUG. The core library and the desktop
// program each own one; both are computed on first use and never again.
class DebugFlag {
public:
    bool enabled();

private:
    std::once_flag once_;
    bool value_ = false;
};

// The core library's flag.
bool debug_enabled();

// Writes `line` plus a line feed to standard error in one write.
void log_line(std::string_view line);
// Writes the line only when the core library's debug flag is on.
void debug_line(std::string_view line);
// "[%Y-%m-%d %H:%M:%S%.3f] {message}" in local time, whatever the debug switch says.
void log_always(std::string_view message);

// From now on every line of the three above is dropped instead of written: for a benchmark,
// whose output is its figures alone. The program itself never calls it.
void drop_diagnostics();

}  // namespace tallyvox
