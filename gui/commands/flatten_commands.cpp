// cancel_orders, flatten and flatten_preview: getting out of one symbol or of everything in the
// current account, in one key press.
#include <chrono>
#include <thread>

#include "core/ascii_case.hpp"
#include "core/debug.hpp"
#include "gui/commands/commands.hpp"
#include "gui/commands/payloads.hpp"
#include "gui/link_health.hpp"

namespace tallyvox::gui {

namespace {

// A small copy of what a cancel needs, taken under the state lock so that the slow broker calls
// can run without it.
struct WorkingOrder {
    std::string id;  // what cancel_order takes: the chain id, else the order id
    std::string symbol;
};

// The working orders of the current account, of `symbol` only when one is given.
std::vector<WorkingOrder> working_orders(CommandContext& ctx, const std::optional<std::string>& symbol) {
    return ctx.state->app_state.with([&](std::optional<AppState>& state) {
        std::vector<WorkingOrder> out;
        if (!state) return out;
        for (const Order& o : state->orders) {
            // When a symbol is given, an order that names no instrument doesn't match and is
            // skipped. When none is given, it is listed with an empty symbol.
            if (!is_working(o) || (symbol && o.instrument != *symbol)) continue;
            // An empty chain id counts as missing: chain "" with order id "77" gives "77". An
            // order with neither id is left out, since there is nothing to cancel it by.
            std::string id = o.orderChainId && !o.orderChainId->empty() ? *o.orderChainId : o.orderId.value_or("");
            if (!id.empty()) out.push_back({std::move(id), o.instrument.value_or("")});
        }
        return out;
    });
}

// The symbols with a position in the current account, of `symbol` only when one is given.
std::vector<std::string> held_symbols(CommandContext& ctx, const std::optional<std::string>& symbol) {
    return ctx.state->app_state.with([&](std::optional<AppState>& state) {
        std::vector<std::string> out;
        if (!state) return out;
        for (const Position& p : state->positions) {
            // The position's own symbol wins, and the position code stands in when it has none. A
            // row with neither is skipped, and so is a symbol whose position_of is zero, as there
            // is nothing to close.
            std::string sym = p.symbol ? *p.symbol : (p.positionKey ? p.positionKey->positionCode.value_or("") : "");
            if (sym.empty() || (symbol && sym != *symbol)) continue;
            if (position_of(*state, sym) != 0) out.push_back(std::move(sym));
        }
        return out;
    });
}

// On return from cancel_all_of, each order asked for is in either `ids` or `failures`, so the two
// sizes add up to `asked`.
struct Cancelled {
    std::vector<std::string> ids;
    std::vector<std::string> failures;  // "AAPL 123: why"
    size_t asked = 0;
};

// Orders are cancelled one after another, and a failure is logged and noted without stopping the
// rest. The caller must not hold the state lock, or it would stay held through all the broker
// calls.
Cancelled cancel_all_of(CommandContext& ctx, const std::shared_ptr<BrokerHandle>& handle, const std::string& account,
                        const std::vector<WorkingOrder>& orders) {
    Cancelled out;
    out.asked = orders.size();
    for (const auto& o : orders) {
        auto joined = ctx.runtime.run_blocking([&] { return handle->cancel_order(account, o.id); });
        // Two things can fail: the task itself (joined) and the broker's answer inside it. The
        // inner result is read only once the outer one is ok.
        if (joined.ok() && joined.value().ok()) {
            out.ids.push_back(o.id);
            continue;
        }
        const std::string why = joined.ok() ? joined.value().error().display() : "Task join error: " + joined.failure();
        log_always("[order] cancel of " + o.symbol + " " + o.id + " failed: " + why);
        out.failures.push_back(o.symbol + " " + o.id + ": " + why);
    }
    return out;
}

std::string cancelled_text(const Cancelled& c) {
    // Three of three gives "Cancelled 3 orders"; two of three gives "Cancelled 2 of 3 orders; not
    // cancelled: " and then the reasons, joined by "; ".
    std::string text = c.failures.empty()
                           ? "Cancelled " + std::to_string(c.ids.size()) + (c.ids.size() == 1 ? " order" : " orders")
                           : "Cancelled " + std::to_string(c.ids.size()) + " of " + std::to_string(c.asked) +
                                 " orders; not cancelled: ";
    for (size_t i = 0; i < c.failures.size(); ++i) text += (i ? "; " : "") + c.failures[i];
    return text;
}

// Until the broker's list shows none of `ids` working, or `limit` passes: a close sized before
// then would still net the orders being cancelled, and so close less, never more.
void wait_until_cancelled(CommandContext& ctx, const std::vector<std::string>& ids, std::chrono::milliseconds limit) {
    if (ids.empty()) return;
    // A steady clock keeps the limit right even if the system time is changed during the wait.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The state lock is taken afresh on each pass and released before the sleep, so updates to
        // the order list can get in between.
        const bool pending = ctx.state->app_state.with([&](std::optional<AppState>& state) {
            if (!state) return false;
            for (const Order& o : state->orders) {
                if (!is_working(o)) continue;
                // The id must be built exactly as in working_orders. Otherwise nothing would match
                // and the wait would end at once, with orders still working.
                const std::string id =
                    o.orderChainId && !o.orderChainId->empty() ? *o.orderChainId : o.orderId.value_or("");
                if (std::find(ids.begin(), ids.end(), id) != ids.end()) return true;
            }
            return false;
        });
        // Running out of time isn't reported; the caller goes on either way. The list is checked
        // at least once, even with a limit of zero.
        if (!pending || std::chrono::steady_clock::now() >= end) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::optional<std::string> symbol_argument(const Json& args) {
    auto it = args.find("symbol");
    if (it == args.end() || it->is_null()) return std::nullopt;
    // Symbols are compared exactly with those in the state, so the page's text is put in upper
    // case first. No symbol at all means every symbol.
    return ascii_upper(it->get<std::string>());
}

struct Ready {
    std::shared_ptr<BrokerHandle> handle;
    std::string account;
};

// The checks shared by cancel_orders and flatten: a broker handle, a link that order_link_refusal
// accepts and a current account. Ready holds a shared pointer, so the handle outlives a disconnect
// during a long run of calls.
std::variant<Ready, std::string> ready_to_trade(CommandContext& ctx) {
    auto handle = broker_of(*ctx.state);
    if (!handle) return std::string("Not connected");
    if (auto refusal = order_link_refusal(ctx, *handle)) return *refusal;
    auto account = ctx.state->app_state.with([](std::optional<AppState>& state) -> std::optional<std::string> {
        return state ? state->current_account_id() : std::nullopt;
    });
    if (!account) return std::string("No account ID available");
    return Ready{handle, *account};
}

}  // namespace

Answer cancel_orders(CommandContext& ctx, const Json& args) {
    const auto symbol = symbol_argument(args);
    auto ready = ready_to_trade(ctx);
    if (auto* refusal = std::get_if<std::string>(&ready)) return Answer::error(*refusal);
    const auto orders = working_orders(ctx, symbol);
    if (orders.empty()) return Answer::json(text_json(symbol ? "No working orders in " + *symbol : "No working orders"));
    const auto& r = std::get<Ready>(ready);
    Cancelled c = cancel_all_of(ctx, r.handle, r.account, orders);
    const std::string text = (symbol ? *symbol + ": " : std::string()) + cancelled_text(c);
    // If even one cancel failed, the answer is an error, but its text still says how many went
    // through.
    return c.failures.empty() ? Answer::json(text_json(text)) : Answer::error(text);
}

// The order of steps matters: cancel, wait until the broker shows the cancels, then close. The
// texts of all steps are joined into one answer, which is an error if any step failed.
Answer flatten(CommandContext& ctx, const Json& args) {
    const auto symbol = symbol_argument(args);
    // One set of arguments serves all the closes, each for the whole position, and only the symbol
    // changes from turn to turn.
    Json close_args = {{"fraction", 1.0}};
    if (auto offset = optional_number(args, "offset")) close_args["offset"] = *offset;
    auto ready = ready_to_trade(ctx);
    if (auto* refusal = std::get_if<std::string>(&ready)) return Answer::error(*refusal);
    const auto& r = std::get<Ready>(ready);

    std::vector<std::string> parts, failures;
    const auto orders = working_orders(ctx, symbol);
    if (!orders.empty()) {
        Cancelled c = cancel_all_of(ctx, r.handle, r.account, orders);
        parts.push_back(cancelled_text(c));
        if (!c.failures.empty()) failures.push_back("cancels");
        // Only cancels that were accepted are waited for; a refused one may stay working and would
        // use up the whole limit. The held symbols are read after this, so a fill that reached the
        // state meanwhile is included.
        wait_until_cancelled(ctx, c.ids, ctx.services.cancel_settle_wait);
    }
    // Flatten goes on with every position it can close, whatever a cancel or another close answered.
    for (const auto& sym : held_symbols(ctx, symbol)) {
        close_args["symbol"] = sym;
        Answer a = close_symbol_position(ctx, close_args);
        if (a.ok) {
            // A successful answer carries a JSON string, which is parsed back to plain text so it
            // isn't quoted twice. An error's text is already plain.
            parts.push_back(Json::parse(a.text).get<std::string>());
        } else {
            parts.push_back(sym + ": " + a.text);
            failures.push_back(sym);
        }
    }
    if (parts.empty()) return Answer::json(text_json(symbol ? "Nothing to flatten in " + *symbol : "Nothing to flatten"));
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) text += (i ? "; " : "") + parts[i];
    return failures.empty() ? Answer::json(text_json(text)) : Answer::error(text);
}

// It counts with the same two helpers that flatten uses. They lock the state separately, so an
// update between them can show in one count and not in the other.
Answer flatten_preview(CommandContext& ctx) {
    const size_t positions = held_symbols(ctx, std::nullopt).size();
    const size_t orders = working_orders(ctx, std::nullopt).size();
    return Answer::json("{\"positions\":" + std::to_string(positions) + ",\"orders\":" + std::to_string(orders) + "}");
}

}  // namespace tallyvox::gui
