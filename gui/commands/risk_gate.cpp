/*
 * Decides whether an order may go out and keeps the daily-loss lock current. pass_gate first
 * refreshes that lock, then under the order gate builds the symbol's session, has the caller's
 * plan make the order, checks it and records its legs in flight. Locks are taken in the order
 * order_gate, app_state, in_flight; code that nests them must keep that order or risk a deadlock.
 * Refusals return before any leg is recorded, so they leave nothing to undo.
 */
#include "gui/commands/risk_gate.hpp"

#include "core/day_realised_pnl.hpp"
#include "core/quote_age.hpp"
#include "core/debug.hpp"
#include "gui/commands/payloads.hpp"
#include "gui/gui_debug.hpp"

namespace tallyvox::gui {

namespace {

// Returns a copy, so the config lock is released before the limits are used. Without a
// configuration the defaults of RiskLimits apply.
RiskLimits limits_of(GuiState& state) {
    return state.config.with([](std::optional<Config>& config) { return config ? config->risk : RiskLimits{}; });
}

int64_t max_quote_age_of(GuiState& state) {
    return state.config.with(
        [](std::optional<Config>& config) { return config ? config->trading.max_quote_age_ms : TradingConfig{}.max_quote_age_ms; });
}

// Same clock unit as the received_ms stamp on quotes, so the two can be subtracted to get an age.
int64_t epoch_ms(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

void update_daily_loss_lock(CommandContext& ctx, bool read_pnl) {
    // One reading of the clock serves the P&L day, the new lock and the test whether it holds, so
    // they cannot disagree around a day's end.
    const auto now = ctx.services.now();
    const auto max_daily_loss = limits_of(*ctx.state).max_daily_loss;
    std::optional<double> pnl;
    // An empty pnl means it was not read, which differs from a P&L of 0. It stays empty when no
    // loss limit is set or there is no session.
    if (read_pnl && max_daily_loss) {
        pnl = ctx.state->app_state.with([&](std::optional<AppState>& state) -> std::optional<double> {
            return state ? std::optional(day_realised_pnl(*state, now)) : std::nullopt;
        });
    }
    auto shown = ctx.state->daily_loss_lock.with([&](DailyLossLockState& s) -> std::optional<std::string> {
        auto next = next_daily_loss_lock(s.lock, pnl, max_daily_loss, now);
        const bool holds = lock_holds(next, now);
        // Reports a lock that starts, ends or changes while holding. If it held with loss 500 and
        // now holds with 520, the page is told again; if it holds neither before nor after,
        // nothing is sent.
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
    // Emitted after the lock state is released, so the host call does not run under it.
    if (shown) ctx.host.emit("daily-loss-lock", *shown);
}

std::variant<GatePass, std::string> pass_gate(CommandContext& ctx, const std::string& symbol, const OrderPlan& plan) {
    // Must come before the lock is read below, so a loss realised since the last event already
    // counts against this order.
    update_daily_loss_lock(ctx, true);
    const auto now = ctx.services.now();
    const RiskLimits limits = limits_of(*ctx.state);
    const int64_t max_quote_age = max_quote_age_of(*ctx.state);
    auto lock = ctx.state->daily_loss_lock.with([&](DailyLossLockState& s) {
        return lock_holds(s.lock, now) ? s.lock : std::nullopt;
    });

    // Held from reading the exposure until the legs are recorded. Otherwise two orders arriving
    // together could each be checked without seeing the other and jointly pass a limit.
    std::lock_guard gate(ctx.state->order_gate);
    return ctx.state->app_state.with([&](std::optional<AppState>& state) -> std::variant<GatePass, std::string> {
        if (!state) return std::string("Not connected");
        return ctx.state->in_flight.with([&](InFlightOrders& in_flight) -> std::variant<GatePass, std::string> {
            GatePass pass;
            pass.session = risk_session_of(*state, in_flight.orders(), symbol, in_flight.unposted(symbol));
            if (auto it = state->prices.find(symbol); it != state->prices.end()) {
                // Only noted in the session, not refused here: the plan and the check that follow
                // both receive it.
                pass.session.stale_quote = stale_quote_refusal(it->second, epoch_ms(now), max_quote_age);
            }
            // The plan runs with the gate, session and in-flight locks held, so it should work
            // from the session it is given and not wait on anything.
            auto planned = plan(pass.session);
            if (auto* refusal = std::get_if<std::string>(&planned)) return std::move(*refusal);
            pass.order = std::get<RiskOrder>(std::move(planned));
            const RiskOrder& order = pass.order;
            RiskVerdict verdict = check_order(order, pass.session, limits, lock);
            if (!verdict.allowed) {
                gui_debug_line("[risk] refused " + std::string(order.buy ? "BUY " : "SELL ") +
                               number_text(order.quantity) + " " + order.symbol +
                               " price=" + optional_number_text(order.limit_price) + ": " + verdict.reason);
                return verdict.reason;
            }
            for (const auto& i : state->instruments) {
                if (i.symbol == symbol) {
                    pass.instrument_id = i.id;
                    break;
                }
            }
            // Splits an order that crosses through flat: if 100 of a SELL 150 reduce the position,
            // closing is 100 and opening is 50.
            const double closing = reducing_part(order, pass.session);
            const double opening = order.quantity - closing;
            const std::string account = state->current_account_id().value_or("");
            auto add_leg = [&](bool is_closing, double quantity) {
                InFlightOrder f;
                f.account = account;
                f.symbol = symbol;
                f.buy = order.buy;
                f.quantity = quantity;
                f.sent = now;
                pass.legs.push_back({is_closing, quantity, in_flight.add(std::move(f), state->orders)});
            };
            // Closing goes first because legs are sent in this order and a refused leg stops the
            // ones after it.
            if (closing > 0) add_leg(true, closing);
            // The tolerance drops floating-point residue: 0.30000000000000004 less 0.3 leaves
            // about 5.6e-17, which must not become an order.
            if (opening > 1e-9) add_leg(false, opening);
            return pass;
        });
    });
}

}  // namespace tallyvox::gui
