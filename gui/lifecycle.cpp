/*
 * Carries out the trader's session commands: logging in and installing a connection, taking one
 * down, refreshing, and moving to another account. Each connection has a SessionLife held by both
 * the shared state and the connection's background task, and ending it tells that task its
 * connection is over. Logins and account switches run as blocking tasks with no Guarded lock held.
 * The handle and account state must be in place before do_refresh runs and before the task that
 * follows the stream starts.
 */
#include "gui/lifecycle.hpp"

#include "core/debug.hpp"
#include "gui/commands/payloads.hpp"
#include "gui/config_reload.hpp"
#include "gui/gui_debug.hpp"
#include "gui/link_health.hpp"
#include "gui/reconnect.hpp"

namespace tallyvox::gui {

Answer connect(const std::shared_ptr<CommandContext>& ctx) {
    std::optional<UnloadedConfig> unloaded;
    // The reload works on the config in place under its lock, and the lambda returns a copy, so
    // the login below uses a fixed config without holding that lock.
    auto config = ctx->state->config.with([&](std::optional<Config>& current) {
        unloaded = reload_unloaded_config(*ctx->state, current);
        return current;
    });
    if (unloaded) return Answer::error("No config loaded: " + unloaded->summary() + ". Press Escape to configure.");
    if (!config) return Answer::error("No config loaded. Press Escape to configure.");

    // A disconnect while the login runs ends this life: what the login opens is then closed.
    auto life = std::make_shared<SessionLife>();
    ctx->state->connecting.set(life);
    auto connector = ctx->services.connect_broker;
    auto joined = ctx->runtime.run_blocking([connector, config = *config]() -> Result<BrokerSession> {
        if (!connector) return Error::config("no connector for this broker");
        return connector(config);
    });
    // Cleared before the login's result is looked at, so a failed login leaves no pending life
    // behind. The comparison spares the life of a later connect that has replaced this one.
    ctx->state->connecting.with([&](std::shared_ptr<SessionLife>& pending) {
        if (pending == life) pending.reset();
    });
    if (!joined.ok()) return Answer::error("Task join error: " + joined.failure());
    if (!joined.value().ok()) return Answer::error("Connection failed: " + joined.value().error().display());
    BrokerSession session = std::move(joined.value().value());

    // Put in place under the lock a disconnect ends the life with: the trader's disconnect either
    // came first and nothing of this connection is installed, or it comes after and undoes it.
    // The previous connection's tasks see their end before this one's state is in place.
    const bool installed = ctx->state->session.with([&](std::shared_ptr<SessionLife>& current) {
        // The session lock stays held while the broker, app_state and other locks below are taken,
        // so code holding one of those must not go on to take session, or the two could deadlock.
        if (life->ended()) return false;
        if (current) current->end();
        current = life;
        ctx->state->broker.set(session.handle);
        ctx->state->app_state.set(session.state);
        ctx->state->connected.set(true);
        ctx->state->quote_symbols.set({});
        ctx->state->depth_symbols.set({});
        ctx->state->tape_symbols.set({});
        // Zero means no data yet, so order_link_refusal does not judge the new link by the old
        // one's silence.
        ctx->state->last_data_ms.store(0);
        ctx->host.emit("connection-status", connection_status_json(true, session.state.current_account_id()));
        ctx->state->app_state.with([&](std::optional<AppState>& state) {
            if (state) ctx->host.emit_state_update(state->take_update());
        });
        return true;
    });
    if (!installed) {
        log_always("[connect] The trader disconnected during the login; the new session is closed");
        session.streamer.reset();
        session.handle->disconnect();
        return Answer::error("Connect stopped: the trader disconnected");
    }

    auto config_path = default_config_path();
    if (!config_path.ok()) return Answer::error("Failed to determine DB path: " + config_path.error().display());
    auto db_path = config_path.value().replace_filename("orders.db");
    if (!ctx->services.start_order_logger) return Answer::error("Failed to start order logger: no order logger");
    auto started = ctx->services.start_order_logger(db_path, ctx->host);
    if (auto* failure = std::get_if<std::string>(&started)) {
        return Answer::error("Failed to start order logger: " + *failure);
    }
    // Taken out first so that, if this is the last reference, the old logger is destroyed by the
    // reset below, outside the lock, and not by the assignment inside set().
    auto previous = ctx->state->order_logger.take();
    ctx->state->order_logger.set(std::get<std::shared_ptr<OrderRecorder>>(std::move(started)));
    previous.reset();

    do_refresh(*ctx);
    (void)tell_link_while_current(*ctx, *life, LinkState::Connected, 0, "");

    std::shared_ptr<BrokerStreamer> streamer = std::move(session.streamer);
    // The captures keep ctx, the streamer and the life alive after this function returns.
    if (streamer) {
        ctx->runtime.spawn_blocking([ctx, streamer, life] { keep_session(ctx, streamer, life); });
    }
    return Answer::null();
}

Answer disconnect(CommandContext& ctx) {
    if (auto pending = ctx.state->connecting.take()) pending->end();
    // tell_link_while_current compares with the stored life, so once it is taken out the old
    // connection's tasks can report nothing more, even before end() runs.
    if (auto life = ctx.state->session.take()) life->end();
    ctx.state->connected.set(false);
    if (auto handle = broker_of(*ctx.state)) {
        (void)ctx.runtime.run_blocking([handle] { handle->disconnect(); });
    }
    ctx.state->broker.set(nullptr);
    ctx.state->order_logger.with([](std::shared_ptr<OrderRecorder>& logger) {
        if (logger) {
            // Stopped explicitly, because another holder of the pointer could keep the logger
            // running if it were only reset here.
            logger->shutdown();
            logger.reset();
        }
    });
    ctx.host.emit("connection-status", connection_status_json(false, std::nullopt));
    // Called directly: this session's life is no longer stored, so tell_link_while_current would
    // refuse to tell it.
    tell_link(ctx, LinkState::Disconnected, 0, "Disconnected by the trader");
    return Answer::null();
}

Answer refresh(CommandContext& ctx) {
    do_refresh(ctx);
    return Answer::null();
}

Answer switch_account(CommandContext& ctx, const Json& args) {
    const auto account_id = args.at("accountId").get<std::string>();
    gui_debug_line("[gui-switch] switch_account called: target=" + account_id);

    // Without a config the result is false, so live accounts are then blocked.
    const bool allow_live = ctx.state->config.with(
        [](std::optional<Config>& config) { return config && config->account.allow_live; });
    if (!allow_live) {
        const bool paper = ctx.state->app_state.with([&](std::optional<AppState>& state) {
            if (!state) return false;
            // An account missing from the list, or whose paperMoney does not equal true, is
            // treated as live.
            for (const auto& account : state->accounts) {
                if (account.id == account_id) return account.paperMoney == true;
            }
            return false;
        });
        if (!paper) {
            return Answer::error("Blocked: " + account_id +
                                 " is a live account (enable Allow Live Accounts in config)");
        }
    }

    auto handle = broker_of(*ctx.state);
    if (!handle) return Answer::error("Not connected");
    gui_debug_line("[gui-switch] calling handle.switch_account...");
    // Held to the end of the function, so a second switch waits until this one's broker call,
    // state change and refresh are done.
    std::lock_guard switching(ctx.state->account_switch);
    auto joined = ctx.runtime.run_blocking([handle, account_id] { return handle->switch_account(account_id); });
    if (!joined.ok()) return Answer::error("Task join error: " + joined.failure());
    if (!joined.value().ok()) {
        std::string text = joined.value().error().display();
        gui_debug_line("[gui-switch] switch failed: " + text);
        return Answer::error("Switch failed: " + text);
    }
    gui_debug_line("[gui-switch] switch succeeded");
    gui_debug_line("[gui-switch] emitting connection-status for account=" + account_id);
    ctx.host.emit("connection-status", connection_status_json(true, account_id));
    // The broker now trades for the new account, so the state follows at once: otherwise its
    // positions, orders and metrics would be dropped as another account's until a broker event
    // switched the state, and the refresh would file them under the old account.
    ctx.state->app_state.with([&](std::optional<AppState>& state) {
        if (state && state->apply(events::AccountSwitched{account_id})) ctx.host.emit_state_update(state->take_update());
    });
    // Orders held since a reconnect could not select the trader's account go again: the trader
    // has now chosen the account they trade for.
    if (!ctx.state->link.get().held_account.empty()) {
        // Reconnected counts as up, so tell_link stores a link with down false and no held
        // account, and link_refusal then lets orders through. With no stored life there is no
        // connection to report on.
        if (auto life = ctx.state->session.get()) {
            (void)tell_link_while_current(ctx, *life, LinkState::Reconnected, 0,
                                          "Account " + account_id + " selected by the trader");
        }
    }
    do_refresh(ctx);
    return Answer::null();
}

}  // namespace tallyvox::gui
