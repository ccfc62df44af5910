/*
 * Checks which diagnostic lines reach standard error and when the debug flag becomes fixed. The
 * checking tests start this binary again through run_self, naming a disabled test and the
 * environment it gets, because a flag fixed at its first query can't be varied within one process.
 * The child writes log lines to standard error and its flag readings to standard output; the
 * parent checks the exit code, then the captured text.
 */
#include "core/debug.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>

#include "child_process.hpp"
#include "core/order_marks.hpp"

namespace tallyvox {
namespace {

using testing::in_child;
using testing::run_self;

// In the child: query the flag, change the environment as told, query again, and write one
// line of each kind.
TEST(DebugChild, DISABLED_Report) {
    if (!in_child()) GTEST_SKIP();
    const bool first = debug_enabled();
    const std::string after = std::getenv("TALLYVOX_TEST_AFTER") ? std::getenv("TALLYVOX_TEST_AFTER") : "";
    // The change must fall between the two queries: a flag read afresh each time would then give
    // second a different value from first.
    if (after == "set") setenv("TALLYVOX_DEBUG", "1", 1);
    if (after == "unset") unsetenv("TALLYVOX_DEBUG");
    const bool second = debug_enabled();
    debug_line("[state] probe");
    log_always("[sls] stamped");
    std::printf("RESULT first=%d second=%d\n", first, second);
}

// In the child: the lines a benchmark run would write, after dropping them when told, and an
// order's marks.
TEST(DebugChild, DISABLED_Quiet) {
    if (!in_child()) GTEST_SKIP();
    // Dropping has to precede the writes below, as the parent expects an empty standard error in
    // that case.
    if (std::getenv("TALLYVOX_TEST_DROP")) drop_diagnostics();
    debug_line("[state] probe");
    log_line("[order] POST http://127.0.0.1/api/orders/single (order)");
    log_always("[link] connected");
    // Only this hop is marked, so the parent expects a time for handle and 0 for the other five.
    mark_order_hop(OrderHop::Handle);
    write_order_marks();
}

TEST(DebugLog, DroppedLinesAndOrderMarksWriteNothingWhenOff) {
    struct Case {
        const char* name;
        std::optional<std::string> drop, marks;
        std::string expected;  // a regex of the whole standard error
    };
    // Only the log_always line carries a bracketed time stamp; the other two start directly with
    // their tag.
    const std::string lines = R"(\[state\] probe\n\[order\] POST \S+ \(order\)\n\[[-0-9: .]+\] \[link\] connected\n)";
    const std::string marked = R"(\[marks\] received=0 worker=0 handle=\d{16} precheck_call=0 )"
                               R"(order_call=0 order_answer=0\n)";
    const Case cases[] = {
        {"lines written, no marks", std::nullopt, std::nullopt, lines},
        {"lines written, marks on", std::nullopt, "1", lines + marked},
        {"dropped", "1", std::nullopt, ""},
        {"dropped, marks on", "1", "1", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // TALLYVOX_DEBUG is on in every case, so silence can come only from the drop and not from
        // a disabled flag.
        auto child = run_self("DebugChild.DISABLED_Quiet",
                              {{"TALLYVOX_DEBUG", std::string("1")}, {"TALLYVOX_TEST_DROP", c.drop},
                               {"TALLYVOX_ORDER_MARKS", c.marks}});
        ASSERT_EQ(child.exit_code, 0) << child.out << child.err;
        EXPECT_TRUE(std::regex_match(child.err, std::regex(c.expected))) << child.err;
    }
}

// Shifts the time by 19800 seconds and formats it as UTC, so the parent's own time zone has no
// effect. For example, 18:30:00 UTC gives 00:00:00 of the next day.
std::string local_plus_0530(std::chrono::system_clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t) + 5 * 3600 + 30 * 60;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

TEST(DebugLog, FlagIsFixedAtFirstQueryAndLogAlwaysIgnoresIt) {
    struct Case {
        const char* name;
        std::optional<std::string> debug_value;  // none: variable absent
        const char* after;
        bool enabled;
    };
    // Presence decides, not meaning: an empty value, "0" and "false" all enable the flag, while
    // bytes that are not valid UTF-8 count as absent.
    const Case cases[] = {
        {"absent, then set", std::nullopt, "set", false},
        {"empty value, then removed", "", "unset", true},
        {"zero", "0", "", true},
        {"false", "false", "", true},
        {"not valid UTF-8", "\xff\xfe", "", false},
        {"encoded surrogate", "\xed\xa0\x80", "", false},
    };
    // The milliseconds stay outside the captured group, so the capture has the same form as the
    // bounds from local_plus_0530.
    const std::regex stamped(R"(\[(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})\.\d{3}\] \[sls\] stamped\n)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = local_plus_0530(std::chrono::system_clock::now());
        auto child = run_self("DebugChild.DISABLED_Report", {{"TALLYVOX_DEBUG", c.debug_value},
                                                             {"TALLYVOX_TEST_AFTER", std::string(c.after)},
                                                             {"TZ", std::string("IST-5:30")}});
        const auto after = local_plus_0530(std::chrono::system_clock::now());
        ASSERT_EQ(child.exit_code, 0) << child.out << child.err;
        const std::string expected = c.enabled ? "RESULT first=1 second=1" : "RESULT first=0 second=0";
        EXPECT_NE(child.out.find(expected), std::string::npos) << child.out;

        // The debug line comes first when enabled; the stamped line is written in every case.
        std::string err = child.err;
        const std::string probe = "[state] probe\n";
        if (c.enabled) {
            ASSERT_TRUE(err.starts_with(probe)) << err;
            err.erase(0, probe.size());
        }
        std::smatch m;
        ASSERT_TRUE(std::regex_match(err, m, stamped)) << err;
        // Comparing as text works because the fields have fixed width and run from year to second.
        EXPECT_LE(before, m[1].str());
        EXPECT_LE(m[1].str(), after);
    }
}

}  // namespace
}  // namespace tallyvox
