#pragma once
// The daily-loss lock: once the day's realised loss reaches the trader's limit, orders that open
// or add to a position are refused until the next New York trading day.
#include <chrono>
#include <optional>
#include <string>

namespace tallyvox {

struct DailyLossLock {
    double loss = 0;                              // the realised loss that set it, as a positive amount
    double limit = 0;                             // max_daily_loss when it was set
    std::chrono::system_clock::time_point until;  // 00:00 in New York of the next trading day
    bool operator==(const DailyLossLock&) const = default;
};

// 00:00 America/New_York of the first weekday after the New York date of `now`.
std::chrono::system_clock::time_point next_trading_day_start(std::chrono::system_clock::time_point now);

// The lock after a new reading of the day's realised P&L (negative for a loss; absent when
// unknown) at `now`. A held lock is kept until its end, whatever the readings. Once it has ended,
// the figure that set it is the previous day's and does not set it again: a broker may report
// it until its own day ends.
std::optional<DailyLossLock> next_daily_loss_lock(const std::optional<DailyLossLock>& held,
                                                  std::optional<double> day_realised_pnl,
                                                  std::optional<double> max_daily_loss,
                                                  std::chrono::system_clock::time_point now);

// True while the lock holds at `now`.
bool lock_holds(const std::optional<DailyLossLock>& lock, std::chrono::system_clock::time_point now);

// "Blocked: daily loss lock: realised loss 1,234.56 reached max_daily_loss 1,000.00 …"
std::string daily_loss_lock_reason(const DailyLossLock& lock);

}  // namespace tallyvox
