/*
 * Sends diagnostic lines to standard error with write(2), without a stdio buffer. Each line is
 * built whole, line feed included, and then passed to one shared writer. The `dropped` flag is
 * tested in that writer, so setting it silences every kind of line.
 */
#include "core/debug.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "core/utf8.hpp"

namespace tallyvox {

namespace {

std::atomic<bool> dropped{false};

void write_all(const std::string& text) {
    if (dropped.load(std::memory_order_relaxed)) return;
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        // An interrupted write is tried again and a short one goes on from where it stopped. Any
        // other error gives up the rest of the line.
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace

bool DebugFlag::enabled() {
    std::call_once(once_, [this] {
        // TALLYVOX_DEBUG=0 therefore turns the output on as well.
        const char* v = std::getenv("TALLYVOX_DEBUG");
        value_ = v != nullptr && is_valid_utf8(v);  // "valid Unicode"; the value itself does not matter
    });
    return value_;
}

bool debug_enabled() {
    static DebugFlag flag;
    return flag.enabled();
}

void log_line(std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    write_all(text);
}

void debug_line(std::string_view line) {
    if (debug_enabled()) log_line(line);
}

void drop_diagnostics() { dropped.store(true, std::memory_order_relaxed); }

void log_always(std::string_view message) {
    using namespace std::chrono;
    auto now = system_clock::now();
    auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::time_t t = system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[40];
    size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    // strftime returns the length without the terminator, so the milliseconds start on it and
    // extend the same text.
    std::snprintf(stamp + n, sizeof stamp - n, ".%03d", static_cast<int>(ms));
    std::string text;
    text.reserve(message.size() + 32);
    text.push_back('[');
    text.append(stamp);
    text.append("] ");
    text.append(message);
    text.push_back('\n');
    write_all(text);
}

}  // namespace tallyvox
