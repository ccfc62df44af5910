/*
 * Keeps one time per hop in process-wide atomic slots that threads can write without a lock, and
 * turns them into one log line, emptying each slot as it is read.
 */
#include "core/order_marks.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>

#include "core/debug.hpp"

namespace tallyvox {

namespace {

// Indexed by the value of OrderHop, so the order must match the enum. Its size also sets that of
// marks, so a new hop needs a name here.
constexpr std::array<const char*, 6> kHopNames = {"received",      "worker",     "handle",
                                                  "precheck_call", "order_call", "order_answer"};

std::array<std::atomic<int64_t>, kHopNames.size()> marks{};

}  // namespace

bool order_marks_on() {
    static const bool on = std::getenv("TALLYVOX_ORDER_MARKS") != nullptr;
    return on;
}

int64_t order_mark_now() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

void mark_order_hop_at(OrderHop hop, int64_t at_us) {
    if (!order_marks_on()) return;
    marks[static_cast<size_t>(hop)].store(at_us, std::memory_order_relaxed);
}

void mark_order_hop(OrderHop hop) {
    if (!order_marks_on()) return;
    marks[static_cast<size_t>(hop)].store(order_mark_now(), std::memory_order_relaxed);
}

void write_order_marks() {
    if (!order_marks_on()) return;
    std::string line = "[marks]";
    for (size_t i = 0; i < kHopNames.size(); ++i) {
        line += ' ';
        line += kHopNames[i];
        line += '=';
        // Reading and clearing in one step keeps a mark stored meanwhile from being wiped unread.
        line += std::to_string(marks[i].exchange(0, std::memory_order_relaxed));
    }
    log_line(line);
}

}  // namespace tallyvox
