// do_refresh and the day's order-history window.
#include <date/date.h>
#include <date/tz.h>

#include "core/debug.hpp"
#include "gui/commands/payloads.hpp"
#include "gui/lifecycle.hpp"

namespace tallyvox::gui {

// Gives the window as Unix milliseconds, from the last local midnight in `zone` up to `now`. At
// 14:30 local time it is 14.5 hours long on a day without a clock change; just after midnight it
// is nearly empty.
std::pair<int64_t, int64_t> order_history_window(std::chrono::system_clock::time_point now, std::string_view zone) {
    using namespace std::chrono;
    const int64_t to = duration_cast<milliseconds>(now.time_since_epoch()).count();
    try {
        const date::time_zone* tz = date::locate_zone(zone);
        auto local_now = tz->to_local(now);
        auto midnight = date::floor<date::days>(local_now);
        auto from = tz->to_sys(midnight);  // throws when midnight is skipped or repeated
        return {duration_cast<milliseconds>(from.time_since_epoch()).count(), to};
    } catch (const std::exception&) {
        // 64,800,000 ms is 18 hours. An unknown zone name ends here too, since locate_zone throws
        // for it, so the caller gets a window either way.
        return {to - 64'800'000, to};
    }
}

void do_refresh(CommandContext& ctx) {
    auto handle = broker_of(*ctx.state);
    if (!handle) return;

    // An empty optional means the list in the state stays as it is, because the stream keeps it or
    // the read failed. An empty vector is a real answer and is applied.
    struct Read {
        std::optional<std::vector<Position>> positions;
        std::optional<std::vector<Order>> orders;
    };
    const auto [from, to] = order_history_window(ctx.services.now());
    // The broker calls run before app_state is locked below. Each read fails on its own, so one
    // error does not discard the other's result.
    auto joined = ctx.runtime.run_blocking([handle, from = from, to = to] {
        Read read;
        if (!handle->provides_positions()) {
            // the stream keeps the positions; nothing here may replace them
        } else if (auto p = handle->get_positions(); p.ok()) {
            read.positions = std::move(p.value());
        } else {
            log_line("[refresh] get_positions failed: " + p.error().display());
        }
        if (!handle->provides_orders()) {
            // likewise the orders
        } else if (auto o = handle->get_orders(); o.ok()) {
            read.orders = std::move(o.value());
        } else {
            log_line("[refresh] get_orders failed: " + o.error().display());
        }
        if (auto h = handle->request_order_history(from, to); !h.ok()) {
            log_line("[refresh] request_order_history failed: " + h.error().display());
        }
        return read;
    });
    if (!joined.ok()) {
        log_line("[refresh] task join error: " + joined.failure());
        return;
    }
    Read& read = joined.value();

    if (read.positions || read.orders) {
        const std::string account = ctx.state->app_state.with([](std::optional<AppState>& state) {
            return state ? state->current_account_id().value_or("") : std::string();
        });
        ctx.state->app_state.with([&](std::optional<AppState>& state) {
            if (!state) return;
            if (read.positions) (void)state->apply(events::Positions{account, std::move(*read.positions)});
            if (read.orders) {
                // Logging comes before the apply below, which moves the orders out. order_logger
                // is locked inside app_state here, so code that needs both must take them in this
                // order.
                ctx.state->order_logger.with([&](std::shared_ptr<OrderRecorder>& logger) {
                    if (logger) logger->log_orders(account, *read.orders);
                });
                (void)state->apply(events::Orders{account, std::move(*read.orders)});
            }
        });
    }

    // Reached even when both reads failed or were skipped.
    ctx.state->app_state.with([&](std::optional<AppState>& state) {
        if (state) ctx.host.emit_state_update(state->take_update());
    });
}

}  // namespace tallyvox::gui
