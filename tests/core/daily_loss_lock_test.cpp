#include "core/daily_loss_lock.hpp"

#include <gtest/gtest.h>

#include <date/date.h>

#include "core/day_realised_pnl.hpp"
#include "core/state.hpp"

namespace tallyvox {
namespace {

using Clock = std::chrono::system_clock;

// A UTC instant, "2026-12-15T20:00:00Z".
Clock::time_point utc(const std::string& text) {
    std::istringstream in(text);
    date::sys_seconds t;
    in >> date::parse("%Y-%m-%dT%H:%M:%SZ", t);
    EXPECT_FALSE(in.fail()) << text;
    return t;
}

TEST(NextTradingDayStart, IsTheNextWeekdaysMidnightInNewYork) {
    struct Case {
        const char* now;
        const char* start;
    };
    const Case cases[] = {
        {"2026-12-15T20:00:00Z", "2026-12-16T05:00:00Z"},  // Tuesday afternoon, EST
        {"2026-12-16T04:30:00Z", "2026-12-16T05:00:00Z"},  // Tuesday 23:30 in New York, already Wednesday in UTC
        {"2026-12-16T05:00:00Z", "2026-12-17T05:00:00Z"},  // Wednesday 00:00 in New York
        {"2026-12-18T21:00:00Z", "2026-12-21T05:00:00Z"},  // Friday → Monday
        {"2026-12-19T12:00:00Z", "2026-12-21T05:00:00Z"},  // Saturday → Monday
        {"2027-03-13T12:00:00Z", "2027-03-15T04:00:00Z"},  // Saturday before the spring change → Monday, EDT
        {"2027-11-06T15:00:00Z", "2027-11-08T05:00:00Z"},  // Saturday before the autumn change → Monday, EST
    };
    for (const Case& c : cases) EXPECT_EQ(next_trading_day_start(utc(c.now)), utc(c.start)) << c.now;
}

TEST(DailyLossLock, HoldsFromTheLossUntilNewYorkMidnightOfTheNextTradingDay) {
    const auto tuesday_evening = utc("2026-12-16T04:30:00Z");  // 23:30 in New York
    // Under the limit, no reading, or a gain: no lock.
    EXPECT_FALSE(next_daily_loss_lock(std::nullopt, -999.99, 1000.0, tuesday_evening));
    EXPECT_FALSE(next_daily_loss_lock(std::nullopt, std::nullopt, 1000.0, tuesday_evening));
    EXPECT_FALSE(next_daily_loss_lock(std::nullopt, 5000.0, 1000.0, tuesday_evening));
    EXPECT_FALSE(next_daily_loss_lock(std::nullopt, -5000.0, std::nullopt, tuesday_evening));

    // At the limit: locked, with the loss that set it.
    auto lock = next_daily_loss_lock(std::nullopt, -1000.0, 1000.0, tuesday_evening);
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->loss, 1000.0);
    EXPECT_EQ(lock->limit, 1000.0);
    EXPECT_TRUE(lock_holds(lock, tuesday_evening));

    // A later gain does not lift it before New York's midnight.
    const auto before_midnight = utc("2026-12-16T04:59:59Z");
    lock = next_daily_loss_lock(lock, 250.0, 1000.0, before_midnight);
    EXPECT_TRUE(lock_holds(lock, before_midnight));
    EXPECT_EQ(lock->loss, 1000.0);

    // Midnight in New York ends it, while it is still Wednesday 05:00 in UTC.
    const auto midnight = utc("2026-12-16T05:00:00Z");
    EXPECT_FALSE(lock_holds(lock, midnight));
    // The broker may still report yesterday's figure: it does not lock again.
    lock = next_daily_loss_lock(lock, -1000.0, 1000.0, midnight);
    EXPECT_FALSE(lock_holds(lock, midnight));
    // A new loss of the new day does, until Thursday.
    lock = next_daily_loss_lock(lock, -1200.0, 1000.0, utc("2026-12-16T15:00:00Z"));
    ASSERT_TRUE(lock_holds(lock, utc("2026-12-16T15:00:00Z")));
    EXPECT_EQ(lock->loss, 1200.0);
    EXPECT_EQ(lock->until, utc("2026-12-17T05:00:00Z"));
}

TEST(DailyLossLock, SetOnAFridayHoldsThroughTheWeekend) {
    auto lock = next_daily_loss_lock(std::nullopt, -2000.0, 1000.0, utc("2026-12-18T20:00:00Z"));
    EXPECT_TRUE(lock_holds(lock, utc("2026-12-20T23:00:00Z")));
    EXPECT_TRUE(lock_holds(lock, utc("2026-12-21T04:59:59Z")));
    EXPECT_FALSE(lock_holds(lock, utc("2026-12-21T05:00:00Z")));
}

Order fill(const char* id, const char* side, const char* effect, double qty, double price, const char* time) {
    Order o;
    o.orderChainId = id;
    o.instrument = "AAPL";
    o.side = from_page_word<Side>(side);
    o.status = OrderStatus::Filled;
    o.filledQuantity = qty;
    o.averagePrice = price;
    o.transactionTime = time;
    OrderLeg leg;
    leg.positionEffect = effect;
    o.legs = std::vector<OrderLeg>{leg};
    return o;
}

TEST(DayRealisedPnl, IsTheBrokersFigureWhereItGivesOne) {
    AppState state;
    state.orders = {fill("1", "BUY", "OPENING", 100, 10.0, "2026-12-15T15:00:00Z"),
                    fill("2", "SELL", "CLOSING", 100, 9.0, "2026-12-15T16:00:00Z")};
    const auto now = utc("2026-12-15T20:00:00Z");
    EXPECT_DOUBLE_EQ(day_realised_pnl(state, now), -100.0);
    state.metrics = AccountMetrics{};
    EXPECT_DOUBLE_EQ(day_realised_pnl(state, now), -100.0);
    state.metrics->dayClosedPl = -2500.0;
    EXPECT_DOUBLE_EQ(day_realised_pnl(state, now), -2500.0);
}

TEST(DayRealisedPnl, TheSessionsOwnCountsTodaysClosesFirstInFirstOut) {
    const std::vector<Order> orders = {
        fill("1", "BUY", "OPENING", 100, 10.0, "2026-12-15T14:40:00Z"),    // yesterday in New York
        fill("2", "SELL", "CLOSING", 50, 11.0, "2026-12-15T15:00:00Z"),    // +50, yesterday
        fill("3", "BUY", "OPENING", 50, 12.0, "2026-12-16T14:31:00Z"),
        fill("4", "SELL", "CLOSING", 80, 9.0, "2026-12-16T15:00:00Z"),     // 50 × −1 + 30 × −3 = −140
        fill("5", "BUY", "CLOSING", 10, 5.0, "2026-12-16T15:10:00Z"),      // no short open: not counted
    };
    EXPECT_DOUBLE_EQ(session_realised_pnl(orders, "2026-12-16T05:00:00Z"), -140.0);
    EXPECT_DOUBLE_EQ(session_realised_pnl(orders, ""), -90.0);
}

}  // namespace
}  // namespace tallyvox
