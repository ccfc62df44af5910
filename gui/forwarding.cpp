// The forwarding task: broker events into the live state, and on to the page.
#include "core/debug.hpp"
#include "core/utf8.hpp"
#include "gui/commands/payloads.hpp"
#include "gui/commands/risk_gate.hpp"
#include "gui/gui_debug.hpp"
#include "gui/lifecycle.hpp"
#include "gui/link_health.hpp"
#include "gui/order_watch.hpp"
#include "gui/reconnect.hpp"

namespace tallyvox::gui {

namespace {

template <class T>
std::string list_json(const std::vector<T>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        write_json(out, items[i]);
    }
    return out + "]";
}

std::string quoted(const std::string& s) { return text_json(s); }

template <class K, class V>
std::string map_text(const std::map<K, V>& m);

std::string value_text(const std::string& s) { return quoted(s); }
template <class K, class V>
std::string value_text(const std::map<K, V>& m) { return map_text(m); }

template <class K, class V>
std::string map_text(const std::map<K, V>& m) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : m) {
        if (!first) out += ", ";
        first = false;
        out += quoted(k) + ": " + value_text(v);
    }
    return out + "}";
}

struct Describe {
    std::string operator()(const events::Accounts& e) const {
        return "Accounts { current_account: " + (e.current_account ? to_json_text(*e.current_account) : "None") +
               ", available_accounts: " + list_json(e.available_accounts) + " }";
    }
    std::string operator()(const events::AccountSwitched& e) const {
        return "AccountSwitched { account_id: " + quoted(e.account_id) + " }";
    }
    std::string operator()(const events::AccountMetrics& e) const {
        return "AccountMetrics { account_id: " + quoted(e.account_id) + ", metrics: " + to_json_text(e.metrics) + " }";
    }
    std::string operator()(const events::Orders& e) const {
        return "Orders { account_id: " + quoted(e.account_id) + ", orders: " + list_json(e.orders) + " }";
    }
    std::string operator()(const events::Positions& e) const {
        return "Positions { account_id: " + quoted(e.account_id) + ", positions: " + list_json(e.positions) + " }";
    }
    std::string operator()(const events::Instruments& e) const { return "Instruments(" + list_json(e.instruments) + ")"; }
    std::string operator()(const events::PriceUpdate& e) const { return "PriceUpdate(" + to_json_text(e.quote) + ")"; }
    std::string operator()(const events::ShortLocateDestinations& e) const {
        return "ShortLocateDestinations(" + text_list_json(e.destinations) + ")";
    }
    std::string operator()(const events::ShortLocateUpdate& e) const {
        return "ShortLocateUpdate(" + to_json_text(e.request) + ")";
    }
    std::string operator()(const events::OrderRejection& e) const {
        return "OrderRejection { order_code: " + quoted(e.order_code) + ", symbol: " + quoted(e.symbol) +
               ", reason: " + quoted(e.reason) + " }";
    }
    std::string operator()(const events::DepthUpdate& e) const {
        return "DepthUpdate { symbol: " + quoted(e.symbol) + ", bids: " + std::to_string(e.bids.size()) +
               " levels, asks: " + std::to_string(e.asks.size()) + " levels }";
    }
    std::string operator()(const events::Trade& e) const {
        return "Trade { symbol: " + quoted(e.symbol) + ", price: " + number_text(e.price) +
               ", size: " + number_text(e.size) + ", time_ms: " + std::to_string(e.time_ms) +
               ", exchange: " + quoted(e.exchange) + " }";
    }
    std::string operator()(const events::DefaultRoutes& e) const { return "DefaultRoutes(" + map_text(e.routes) + ")"; }
    std::string operator()(const events::UserSettings& e) const { return "UserSettings(" + map_text(e.settings) + ")"; }
    std::string operator()(const events::Heartbeat&) const { return "Heartbeat"; }
    std::string operator()(const events::BrokerLink& e) const {
        return std::string("BrokerLink { up: ") + (e.up ? "true" : "false") + ", reason: " + quoted(e.reason) + " }";
    }
};

std::string id_text(const std::optional<std::string>& id) { return optional_text(id); }

// TWS's own link to IB went down or came back while the socket stayed up. While orders wait for
// the trader's account, they go on waiting: the link coming back does not select it.
void follow_broker_link(CommandContext& ctx, const events::BrokerLink& link, const SessionLife& life) {
    const LinkHealth health = ctx.state->link.get();
    if (!link.up) {
        if (health.held_account.empty()) tell_link_while_current(ctx, life, LinkState::Lost, 0, link.reason);
        return;
    }
    if (!health.down) return;
    resync(ctx);
    if (health.held_account.empty()) tell_link_while_current(ctx, life, LinkState::Reconnected, 0, link.reason);
}

// A quote's age counts from the last change of its price that reached the program, by the
// program's own clock: the broker's timestamp says when the exchange priced it, not whether the
// feed still flows. An update of sizes or volume alone leaves the age as it was.
void stamp_price_change(CommandContext& ctx, events::PriceUpdate& update) {
    PriceQuote& q = update.quote;
    if (!q.bid && !q.ask && !q.last) return;
    using namespace std::chrono;
    q.received_ms = duration_cast<milliseconds>(ctx.services.now().time_since_epoch()).count();
}

void forward_one(CommandContext& ctx, BrokerEvent event, const SessionLife& life, OrderWatch& watch) {
    if (life.ended()) return;
    if (!std::holds_alternative<events::Heartbeat>(event)) note_broker_data(*ctx.state);
    if (auto* price = std::get_if<events::PriceUpdate>(&event)) stamp_price_change(ctx, *price);
    if (auto* link = std::get_if<events::BrokerLink>(&event)) {
        follow_broker_link(ctx, *link, life);
        return;
    }
    if (auto* orders = std::get_if<events::Orders>(&event)) {
        ctx.state->order_logger.with([&](std::shared_ptr<OrderRecorder>& logger) {
            if (logger) logger->log_orders(orders->account_id, orders->orders);
        });
    } else if (auto* update = std::get_if<events::ShortLocateUpdate>(&event)) {
        ctx.host.emit("short-locate-update", to_json_text(update->request));
    } else if (auto* destinations = std::get_if<events::ShortLocateDestinations>(&event)) {
        ctx.host.emit("short-locate-destinations", text_list_json(destinations->destinations));
    } else if (auto* rejection = std::get_if<events::OrderRejection>(&event)) {
        // The trader last read "Order … submitted": the refusal must reach the status line too,
        // not only the orders table.
        ctx.host.emit("order-rejected", order_rejected_json(rejection->order_code, rejection->symbol, rejection->reason));
    }

    // The events that move the day's realised P&L, which the daily-loss lock reads.
    const bool moves_pnl = std::holds_alternative<events::AccountMetrics>(event) ||
                           std::holds_alternative<events::Orders>(event) ||
                           std::holds_alternative<events::AccountSwitched>(event);
    const bool orders_event = std::holds_alternative<events::Orders>(event);
    const bool positions_event = std::holds_alternative<events::Positions>(event);
    const bool debug = gui_debug_enabled();
    const std::string shown = debug ? first_chars(describe_event(event), 200) : std::string();
    const bool applied = ctx.state->app_state.with([&](std::optional<AppState>& state) {
        if (!state) {
            if (debug) gui_debug_line("[gui-ws] event=" + shown + " — no state to apply to");
            return false;
        }
        // Checked under the state's lock: a connect ends the old life before it sets its state.
        if (life.ended()) return false;
        // The debug lines are put together only when they are written: a quote stream applies
        // an event a millisecond.
        std::optional<std::string> before;
        if (debug) before = state->current_account_id();
        bool changed = state->apply(std::move(event));
        if (changed && orders_event) watch.after_orders(*state);
        if (changed && positions_event) watch.after_positions(*state);
        if (debug) {
            gui_debug_line("[gui-ws] event=" + shown + " applied=" + (changed ? "true" : "false") +
                           " account_before=" + id_text(before) +
                           " account_after=" + id_text(state->current_account_id()));
        }
        if (!changed) return false;
        if (debug) {
            gui_debug_line("[gui-ws] emitting state-update: account=" + id_text(state->current_account_id()) +
                           " metrics=" + (state->metrics ? "true" : "false") +
                           " positions=" + std::to_string(state->positions.size()) +
                           " orders=" + std::to_string(state->orders.size()));
        }
        // Under the state's lock, so updates reach the page in the order they were taken.
        ctx.host.emit_state_update(state->take_update());
        return true;
    });
    watch.emit();
    update_daily_loss_lock(ctx, applied && moves_pnl);
}

}  // namespace

std::string describe_event(const BrokerEvent& event) { return std::visit(Describe{}, event); }

std::string forward_events(const std::shared_ptr<CommandContext>& ctx, BrokerStreamer& streamer,
                           const SessionLife& life) {
    auto started = streamer.start();
    if (!started.ok()) return "The broker stream could not start: " + started.error().display();
    EventStream stream = std::move(started.value());
    // The stream thread ends with its connection; nobody waits for it.
    if (stream.thread.joinable()) stream.thread.detach();
    OrderWatch watch(*ctx);
    // The broker's whole list settles an unconfirmed order; it comes back on the stream.
    watch.ask_for_orders = [ctx] { ctx->runtime.spawn_blocking([ctx] { do_refresh(*ctx); }); };
    ctx->state->app_state.with([&](std::optional<AppState>& state) {
        if (state) watch.seed(*state);
    });

    for (;;) {
        BrokerEvent event;
        const auto got = stream.events.recv_for(ctx->services.event_wait, event);
        if (!life.ended()) {
            watch.check_bound();
            watch.emit();
        }
        switch (got) {
            case RecvStatus::Timeout:
                if (life.ended()) return {};
                update_daily_loss_lock(*ctx, false);
                continue;
            case RecvStatus::Disconnected: {
                std::string reason = stream.end->reason();
                return reason.empty() ? "The broker connection ended" : reason;
            }
            case RecvStatus::Value:
                if (life.ended()) return {};
                forward_one(*ctx, std::move(event), life, watch);
                continue;
        }
    }
}

void forward_events(const std::shared_ptr<CommandContext>& ctx, BrokerStreamer& streamer) {
    const SessionLife endless;
    (void)forward_events(ctx, streamer, endless);
}

}  // namespace tallyvox::gui
