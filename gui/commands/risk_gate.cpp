#include "gui/commands/risk_gate.hpp"

#include "core/day_realised_pnl.hpp"
#include "core/debug.hpp"
#include "gui/commands/payloads.hpp"
#include "gui/gui_debug.hpp"

namespace tallyvox::gui {

namespace {

RiskLimits limits_of(GuiState& state) {
    return state.config.with([](std::optional<Config>& config) { return config ? config->risk : RiskLimits{}; });
}

}  // namespace

void update_daily_loss_lock(CommandContext& ctx, bool read_pnl) {
    const auto now = ctx.services.now();
    const auto max_daily_loss = limits_of(*ctx.state).max_daily_loss;
    std::optional<double> pnl;
    if (read_pnl && max_daily_loss) {
        pnl = ctx.state->app_state.with([&](std::optional<AppState>& state) -> std::optional<double> {
            return state ? std::optional(day_realised_pnl(*state, now)) : std::nullopt;
        });
    }
    auto shown = ctx.state->daily_loss_lock.with([&](DailyLossLockState& s) -> std::optional<std::string> {
        auto next = next_daily_loss_lock(s.lock, pnl, max_daily_loss, now);
        const bool holds = lock_holds(next, now);
        const bool changed = holds != s.shown || (holds && next != s.lock);
        s.lock = next;
        s.shown = holds;
        if (!changed) return std::nullopt;
        if (holds) {
            log_always("[risk] daily loss lock set: realised loss " + number_text(next->loss) + " reached max_daily_loss " +
                     number_text(next->limit));
        } else {
            log_always("[risk] daily loss lock ended");
        }
        return daily_loss_lock_json(holds ? next : std::nullopt);
    });
    if (shown) ctx.host.emit("daily-loss-lock", *shown);
}

std::optional<std::string> risk_refusal(CommandContext& ctx, const RiskOrder& order) {
    update_daily_loss_lock(ctx, true);
    const auto now = ctx.services.now();
    const RiskLimits limits = limits_of(*ctx.state);
    auto lock = ctx.state->daily_loss_lock.with([&](DailyLossLockState& s) {
        return lock_holds(s.lock, now) ? s.lock : std::nullopt;
    });
    auto session = ctx.state->app_state.with([&](std::optional<AppState>& state) {
        return state ? risk_session_of(*state, order.symbol) : RiskSession{};
    });
    RiskVerdict verdict = check_order(order, session, limits, lock);
    if (verdict.allowed) return std::nullopt;
    gui_debug_line("[risk] refused " + std::string(order.buy ? "BUY " : "SELL ") + number_text(order.quantity) + " " +
                   order.symbol + " price=" + optional_number_text(order.limit_price) + ": " + verdict.reason);
    return verdict.reason;
}

}  // namespace tallyvox::gui
