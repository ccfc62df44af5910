/*
 * Keeps a session alive across lost connections. keep_session forwards one streamer's events until
 * that stops; reconnect then waits, logs in again, puts the new connection into the shared state
 * and hands back the next streamer. Each connection has its own SessionLife, and an ended one
 * stops both the waiting and the swap, so a session the trader closed does not come back. After
 * the swap, resync asks for the lists and market data again.
 */
#include "gui/reconnect.hpp"

#include <algorithm>
#include <optional>

#include "core/debug.hpp"
#include "gui/account_return.hpp"
#include "gui/lifecycle.hpp"
#include "gui/link_health.hpp"

namespace tallyvox::gui {

namespace {

// The two are handed over together, so the next streamer is forwarded under the life it was
// installed with.
struct NextConnection {
    std::shared_ptr<SessionLife> life;
    std::shared_ptr<BrokerStreamer> streamer;
};

// The account the trader was on: the one orders wait for while held, else the state's.
std::optional<std::string> trader_account(CommandContext& ctx) {
    // The held account goes first because the state may then show the account the new connection
    // landed on. A second loss during a hold thus still aims for the account first wanted.
    if (auto held = ctx.state->link.get().held_account; !held.empty()) return held;
    return ctx.state->app_state.with([](std::optional<AppState>& state) -> std::optional<std::string> {
        return state ? state->current_account_id() : std::nullopt;
    });
}

// The new connection trades for the account the trader was on, not the configured one. The
// broker's refusal text when it cannot.
std::optional<std::string> keep_account(const std::optional<std::string>& wanted, BrokerSession& session) {
    if (!wanted || session.state.current_account_id() == wanted) return std::nullopt;
    // The session's own state follows once the broker has accepted, so the state that install
    // publishes agrees with the handle.
    if (auto switched = session.handle->switch_account(*wanted); !switched) {
        log_always("[link] could not return to account " + *wanted + ": " + switched.error().display());
        return switched.error().display();
    }
    (void)session.state.apply(events::AccountSwitched{*wanted});
    return std::nullopt;
}

// Puts the new connection in place of the lost one, unless the trader ended the session
// meanwhile. The old life ends first, under the same lock a disconnect takes it with.
bool install(CommandContext& ctx, const std::shared_ptr<SessionLife>& lost, const std::shared_ptr<SessionLife>& next,
             BrokerSession& session) {
    return ctx.state->session.with([&](std::shared_ptr<SessionLife>& current) {
        // Either another session has taken the place or this one was ended; in both cases the
        // caller must drop the new connection.
        if (current != lost || lost->ended()) return false;
        lost->end();
        current = next;
        ctx.state->broker.set(session.handle);
        ctx.state->app_state.set(session.state);
        return true;
    });
}

std::optional<NextConnection> reconnect(const std::shared_ptr<CommandContext>& ctx,
                                        const std::shared_ptr<SessionLife>& life, const std::string& reason) {
    // Read before the loop, because install replaces the shared state with the new connection's.
    const std::optional<std::string> wanted = trader_account(*ctx);
    tell_link(*ctx, LinkState::Lost, 0, reason);
    // The handle is kept after the disconnect, as each attempt asks it for the config to log in
    // with.
    const auto lost = broker_of(*ctx->state);
    if (lost) lost->disconnect();
    for (int attempt = 1;; ++attempt) {
        const auto wait = reconnect_wait(ctx->services, attempt);
        // This is both the pause between attempts and the way out: it returns true when the
        // session ends during the wait.
        if (life->wait_for_end(wait)) return std::nullopt;
        tell_link(*ctx, LinkState::Lost, attempt, reason);
        auto config = ctx->state->config.get();
        if (config && lost) config = lost->reconnect_config(*config);
        const auto& login = ctx->services.reconnect_broker ? ctx->services.reconnect_broker : ctx->services.connect_broker;
        if (!config || !login) return std::nullopt;
        log_always("[link] reconnect attempt " + std::to_string(attempt) + " after waiting " +
                   std::to_string(wait.count()) + " ms");
        auto connected = login(*config);
        if (!connected.ok()) {
            log_always("[link] reconnect attempt " + std::to_string(attempt) + " failed: " +
                       connected.error().display());
            // There is no limit on attempts; the next round takes the next wait from the list.
            continue;
        }
        BrokerSession session = std::move(connected.value());
        const std::optional<std::string> refused = keep_account(wanted, session);
        auto next = std::make_shared<SessionLife>();
        if (!install(*ctx, life, next, session)) {
            // Nothing else holds this connection, so it is closed here rather than left logged in.
            session.handle->disconnect();
            return std::nullopt;
        }
        resync(*ctx);
        // The connection is in place so that the trader can switch; its orders would go out
        // for another account than the one on screen a moment ago, so none goes until then.
        const bool told = refused ? tell_link_while_current(*ctx, *next, LinkState::AccountHeld, attempt,
                                                            account_held_text(*wanted, *refused), *wanted)
                                  : tell_link_while_current(*ctx, *next, LinkState::Reconnected, attempt,
                                                            "Reconnected after: " + reason);
        if (!told) return std::nullopt;
        if (refused) return_to_account_later(ctx, next, *wanted);
        return NextConnection{std::move(next), std::shared_ptr<BrokerStreamer>(std::move(session.streamer))};
    }
}

}  // namespace

// Attempts count from 1 and the last wait repeats: with waits of 1, 2 and 4 s, attempt 3 waits 4 s
// and attempt 9 uses index min(8, 2) = 2, again 4 s. An empty list means no wait, and must be
// caught first because size() - 1 would wrap around.
std::chrono::milliseconds reconnect_wait(const Services& services, int attempt) {
    const auto& waits = services.reconnect_waits;
    if (waits.empty()) return std::chrono::milliseconds(0);
    return waits[std::min<size_t>(static_cast<size_t>(attempt - 1), waits.size() - 1)];
}

void keep_session(const std::shared_ptr<CommandContext>& ctx, std::shared_ptr<BrokerStreamer> streamer,
                  std::shared_ptr<SessionLife> life) {
    while (streamer) {
        const std::string reason = forward_events(ctx, *streamer, *life);
        // An ended life means the stop was wanted, so no reconnect is tried.
        if (life->ended()) return;
        auto next = reconnect(ctx, life, reason);
        if (!next) return;
        life = std::move(next->life);
        streamer = std::move(next->streamer);
    }
}

void resync(CommandContext& ctx) {
    do_refresh(ctx);
    // A copy, widened by the symbols of open positions; the set drops duplicates. Quotes for A and
    // B with positions B 10, C 5 and D 0 give A, B and C. A missing quantity counts as 0.
    std::set<std::string> symbols = ctx.state->quote_symbols.get();
    ctx.state->app_state.with([&](std::optional<AppState>& state) {
        if (!state) return;
        for (const auto& p : state->positions) {
            if (p.symbol && p.quantity.value_or(0) != 0) symbols.insert(*p.symbol);
        }
    });
    auto handle = broker_of(*ctx.state);
    if (!handle) return;
    // A request can fail in two ways: the runtime could not complete it, or the broker refused it.
    // Both are just logged, so one failure does not keep the remaining subscriptions from being
    // asked for.
    auto ask_again = [&](const char* what, auto request) {
        auto joined = ctx.runtime.run_blocking(request);
        if (!joined.ok()) {
            log_line(std::string("[link] ") + what + " not asked again: " + joined.failure());
        } else if (!joined.value().ok()) {
            log_line(std::string("[link] ") + what + " not asked again: " + joined.value().error().display());
        }
    };
    if (!symbols.empty()) {
        std::vector<std::string> list(symbols.begin(), symbols.end());
        // The handle and the list are captured by value, so the request owns what it uses wherever
        // the runtime runs it.
        ask_again("quotes", [handle, list] { return handle->subscribe_quotes(list); });
    }
    const auto depth = ctx.state->depth_symbols.get();
    if (!depth.empty()) {
        std::vector<std::string> list(depth.begin(), depth.end());
        ask_again("depth", [handle, list] { return handle->subscribe_depth(list, {}); });
    }
    const auto tape = ctx.state->tape_symbols.get();
    if (!tape.empty()) {
        std::vector<std::string> list(tape.begin(), tape.end());
        ask_again("trades", [handle, list] { return handle->subscribe_timeandsale(list, {}); });
    }
}

}  // namespace tallyvox::gui
