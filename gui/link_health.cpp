/*
 * Keeps the stored link state, the log and the page in step, and decides from that state whether
 * an order may go out. tell_link finds the state's row in one table, then stores the link, logs it
 * and emits the event; link_refusal later reads what was stored. order_link_refusal adds a check
 * for a link that counts as up but has gone silent, measured from the time note_broker_data
 * stores.
 */
#include "gui/link_health.hpp"

#include <chrono>

#include "core/debug.hpp"
#include "gui/commands/payloads.hpp"

namespace tallyvox::gui {

namespace {

struct LinkStateWords {
    LinkState state;
    const char* word;
    bool down;
};
// A new LinkState needs a row here: words_of falls back to the first row, which would report it as
// connected and let orders out.
constexpr LinkStateWords kLinkStates[] = {
    {LinkState::Connected, "connected", false},
    {LinkState::Lost, "lost", true},
    {LinkState::Reconnected, "reconnected", false},
    {LinkState::Disconnected, "disconnected", false},
    {LinkState::AccountHeld, "account_held", true},
};

const LinkStateWords& words_of(LinkState state) {
    for (const auto& w : kLinkStates) {
        if (w.state == state) return w;
    }
    return kLinkStates[0];
}

int64_t epoch_ms_now() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string link_health_json(LinkState state, int attempt, std::optional<int64_t> last_data_ms,
                             const std::string& reason) {
    return std::string("{\"state\":\"") + words_of(state).word + "\",\"attempt\":" + std::to_string(attempt) +
           ",\"last_data\":" + (last_data_ms ? std::to_string(*last_data_ms) : "null") +
           ",\"reason\":" + text_json(reason) + "}";
}

void tell_link(CommandContext& ctx, LinkState state, int attempt, const std::string& reason,
               const std::string& held_account) {
    const auto& words = words_of(state);
    // Any state other than AccountHeld clears the held account, even if the caller passed one.
    ctx.state->link.set(LinkHealth{words.down, reason, state == LinkState::AccountHeld ? held_account : ""});
    const int64_t last = ctx.state->last_data_ms.load();
    log_always("[link] " + std::string(words.word) + (attempt > 0 ? " (attempt " + std::to_string(attempt) + ")" : "") +
               (reason.empty() ? "" : ": " + reason));
    ctx.host.emit("link-health",
                  link_health_json(state, attempt, last > 0 ? std::optional(last) : std::nullopt, reason));
}

bool tell_link_while_current(CommandContext& ctx, const SessionLife& life, LinkState state, int attempt,
                             const std::string& reason, const std::string& held_account) {
    // Under the lock a disconnect ends the life with, so its "disconnected" is always the last word.
    return ctx.state->session.with([&](std::shared_ptr<SessionLife>& current) {
        if (current.get() != &life || life.ended()) return false;
        // Runs with the session lock held, so nothing tell_link calls may take that lock.
        tell_link(ctx, state, attempt, reason, held_account);
        return true;
    });
}

void note_broker_data(GuiState& state) { state.last_data_ms.store(epoch_ms_now()); }

std::optional<std::string> order_link_refusal(CommandContext& ctx, BrokerHandle& handle) {
    if (auto refusal = link_refusal(*ctx.state)) return refusal;
    const int64_t last = ctx.state->last_data_ms.load();
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            ctx.services.now().time_since_epoch()).count();
    // Before any data there is no silence to measure, so no ping is sent. The limit itself still
    // passes: if it were 10000 ms, a gap of 10000 would go through and 10001 would lead to a ping.
    if (last <= 0 || now - last <= ctx.services.quiet_link_after.count()) return std::nullopt;
    auto answered = ctx.runtime.run_blocking([&] { return handle.ping(ctx.services.link_ping_limit); });
    if (answered.ok() && answered.value().ok()) return std::nullopt;
    // Either the ping came back with an error or the task running it failed; both refuse the
    // order.
    const std::string why = answered.ok() ? answered.value().error().display() : answered.failure();
    log_always("[link] quiet for " + std::to_string((now - last) / 1000) + " s and no answer to a ping: " + why);
    return "Not sent: nothing from the broker for " + std::to_string((now - last) / 1000) +
           " s and no answer to a ping (" + why + ")";
}

std::optional<std::string> link_refusal(GuiState& state) {
    // One copy, so that down, reason and held_account belong to the same moment.
    auto link = state.link.get();
    if (!link.down) return std::nullopt;
    if (!link.held_account.empty()) return "Not sent: " + link.reason;
    return "Not sent: the broker link is down (" + link.reason + "); nothing is kept to go out later";
}

}  // namespace tallyvox::gui
