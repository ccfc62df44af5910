/*
 * Decides when the daily loss lock starts and ends, and words the refusal. The functions keep no
 * state of their own: the caller passes in the lock it holds and gets back the one to keep. An
 * ended lock is still returned until a new one replaces it, because its loss figure is needed for
 * the next decision.
 */
#include "core/daily_loss_lock.hpp"

#include <cmath>

#include <date/date.h>
#include <date/tz.h>

#include "core/amount_text.hpp"

namespace tallyvox {

std::chrono::system_clock::time_point next_trading_day_start(std::chrono::system_clock::time_point now) {
    const date::time_zone* new_york = date::locate_zone("America/New_York");
    // On a Friday, adding one day gives Saturday and the loop moves on to Monday. Weekends are the
    // only days skipped.
    auto day = date::floor<date::days>(new_york->to_local(now)) + date::days{1};
    while (date::weekday{day} == date::Saturday || date::weekday{day} == date::Sunday) day += date::days{1};
    // New York's clock change happens at 02:00, so its midnight is always one instant.
    return new_york->to_sys(day, date::choose::earliest);
}

std::optional<DailyLossLock> next_daily_loss_lock(const std::optional<DailyLossLock>& held,
                                                  std::optional<double> day_realised_pnl,
                                                  std::optional<double> max_daily_loss,
                                                  std::chrono::system_clock::time_point now) {
    if (lock_holds(held, now)) return held;
    if (!max_daily_loss || !day_realised_pnl || !std::isfinite(*day_realised_pnl)) return held;
    const double loss = -*day_realised_pnl;
    // With a limit of 1000, a P&L of -1000 sets the lock and -999.99 does not.
    if (loss < *max_daily_loss) return held;
    if (held && held->loss == loss) return held;
    return DailyLossLock{loss, *max_daily_loss, next_trading_day_start(now)};
}

bool lock_holds(const std::optional<DailyLossLock>& lock, std::chrono::system_clock::time_point now) {
    return lock && now < lock->until;
}

std::string daily_loss_lock_reason(const DailyLossLock& lock) {
    return "Blocked: daily loss lock: realised loss " + grouped_amount(lock.loss) + " reached max_daily_loss " +
           grouped_amount(lock.limit) + "; orders that open or add to a position are refused until the next New York "
           "trading day";
}

}  // namespace tallyvox
