/*
 * Retries the switch back to a held account on a blocking worker. Each round waits, checks that
 * the account is still the one being held, and asks the broker to switch. A failure updates the
 * link text and starts the next round; a success updates the shared state, resyncs and reports the
 * link as reconnected.
 */
#include "gui/account_return.hpp"

#include "core/debug.hpp"
#include "gui/link_health.hpp"
#include "gui/reconnect.hpp"

namespace tallyvox::gui {

namespace {

// Orders still wait for this account on this connection: the trader has not switched, nor
// disconnected.
bool still_held(CommandContext& ctx, const SessionLife& life, const std::string& account_id) {
    return !life.ended() && ctx.state->link.get().held_account == account_id;
}

void try_until_returned(const std::shared_ptr<CommandContext>& ctx, const std::shared_ptr<SessionLife>& life,
                        const std::string& account_id) {
    for (int attempt = 1;; ++attempt) {
        // The wait doubles as the stop signal: it returns true once the session's life has ended.
        if (life->wait_for_end(reconnect_wait(ctx->services, attempt))) return;
        if (!still_held(*ctx, *life, account_id)) return;
        auto handle = broker_of(*ctx->state);
        if (!handle) return;
        {
            std::lock_guard switching(ctx->state->account_switch);
            // Checked again under the lock, because the trader may have switched accounts while
            // this thread waited for it; without this the retry could undo that choice.
            if (!still_held(*ctx, *life, account_id)) return;
            auto switched = handle->switch_account(account_id);
            if (!switched) {
                const std::string error = switched.error().display();
                log_always("[link] account " + account_id + " still not selected: " + error);
                (void)tell_link_while_current(*ctx, *life, LinkState::AccountHeld, attempt,
                                              account_held_text(account_id, error), account_id);
                // Leaving the block releases the lock, so it is not held through the next wait.
                continue;
            }
            ctx->state->app_state.with([&](std::optional<AppState>& state) {
                if (state && state->apply(events::AccountSwitched{account_id})) {
                    ctx->host.emit_state_update(state->take_update());
                }
            });
        }
        // Runs after the lock's block has closed and the new account has been applied to the
        // state.
        resync(*ctx);
        (void)tell_link_while_current(*ctx, *life, LinkState::Reconnected, attempt,
                                      "Account " + account_id + " selected again");
        return;
    }
}

}  // namespace

std::string account_held_text(const std::string& account_id, const std::string& error) {
    return "Reconnected, but account " + account_id + " could not be selected: " + error + "; orders are refused";
}

void return_to_account_later(const std::shared_ptr<CommandContext>& ctx, std::shared_ptr<SessionLife> life,
                             std::string account_id) {
    // The lambda owns its copies of the pointers and the account id, since it may run after the
    // caller has returned.
    ctx->runtime.spawn_blocking([ctx, life = std::move(life), account_id = std::move(account_id)] {
        try_until_returned(ctx, life, account_id);
    });
}

}  // namespace tallyvox::gui
