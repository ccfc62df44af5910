// search_symbol (local instruments first, then the broker), and the quote, depth and
// time-and-sales subscriptions.
#include <algorithm>

#include "core/ascii_case.hpp"
#include "gui/commands/commands.hpp"
#include "gui/commands/payloads.hpp"
#include "gui/gui_debug.hpp"

namespace tallyvox::gui {

namespace {

// A missing symbol or description becomes an empty string, while an unknown borrow status stays
// empty and so differs from a known one.
SymbolInfo info_of(const Instrument& instrument) {
    return {instrument.symbol.value_or(""), instrument.description.value_or(""),
            borrow_status_from(instrument.additionalFields)};
}

// The whole list is searched for an exact match before any prefix counts. With AAPL listed ahead
// of A, the query "A" still finds A; without A it finds AAPL, the first symbol that starts that
// way. The query must already be in upper case.
std::optional<SymbolInfo> find_locally(const AppState& state, const std::string& query) {
    gui_debug_line("[search] looking for '" + query + "' in " + std::to_string(state.instruments.size()) +
                   " local instruments");
    const auto& list = state.instruments;
    auto found = std::find_if(list.begin(), list.end(), [&](const Instrument& i) { return i.symbol == query; });
    if (found == list.end()) {
        found = std::find_if(list.begin(), list.end(),
                             [&](const Instrument& i) { return i.symbol && ascii_upper(*i.symbol).starts_with(query); });
    }
    if (found == list.end()) {
        gui_debug_line("[search] not found locally, falling back to REST");
        return std::nullopt;
    }
    gui_debug_line("[search] found locally: " + optional_text(found->symbol) +
                   " additionalFields=" + optional_fields_text(found->additionalFields));
    return info_of(*found);
}

}  // namespace

// The first key, in the map's sorted order, that contains EASY_TO_BORROW decides. Exactly "true"
// gives ETB and any other value HTB; without such a key the status is unknown, not HTB.
std::optional<std::string> borrow_status_from(const std::optional<std::map<std::string, std::string>>& fields) {
    if (!fields) return std::nullopt;
    for (const auto& [key, value] : *fields) {
        if (key.find("EASY_TO_BORROW") != std::string::npos) return value == "true" ? "ETB" : "HTB";
    }
    return std::nullopt;
}

// Sources are tried from cheapest to dearest: the loaded instruments, the broker's suggestions,
// then its instrument lookup. Each step runs only if the one before found nothing.
Answer search_symbol(CommandContext& ctx, const Json& args) {
    const std::string query = ascii_upper(args.at("query").get<std::string>());

    auto local = ctx.state->app_state.with([&](std::optional<AppState>& state) -> std::optional<SymbolInfo> {
        return state ? find_locally(*state, query) : std::nullopt;
    });
    // Local hits are answered before the broker is asked for, so they work without a connection.
    if (local) return Answer::json(symbol_info_json(*local));

    auto handle = broker_of(*ctx.state);
    if (!handle) return Answer::error("Not connected");

    auto suggested = ctx.runtime.run_blocking([handle, query] { return handle->search_symbol(query); });
    // A task that couldn't be joined ends the search. A broker error or an empty list only falls
    // through to the instrument lookup below.
    if (!suggested.ok()) return Answer::error("Task join error: " + suggested.failure());
    if (auto& result = suggested.value(); result.ok()) {
        auto& list = result.value();
        if (!list.empty()) {
            auto pick = std::find_if(list.begin(), list.end(), [&](const SymbolSuggest& s) { return s.symbol == query; });
            // Without an exact match the broker's first suggestion is taken, so the symbol in the
            // answer can differ from the query.
            if (pick == list.end()) pick = list.begin();
            gui_debug_line("[search] /api/suggest found: " + optional_text(pick->symbol));
            // The borrow status is left empty here, as only the symbol and description are taken
            // from a suggestion.
            return Answer::json(symbol_info_json({pick->symbol.value_or(""), pick->description.value_or(""), {}}));
        }
        gui_debug_line("[search] /api/suggest returned empty for '" + query + "'");
    } else {
        gui_debug_line("[search] /api/suggest failed: " + result.error().display() +
                       ", trying /api/instruments/info");
    }

    auto info = ctx.runtime.run_blocking([handle, query] { return handle->get_instrument_info(query); });
    if (!info.ok()) return Answer::error("Task join error: " + info.failure());
    auto& result = info.value();
    if (!result.ok()) {
        gui_debug_line("[search] REST get_instrument_info failed: " + result.error().display());
        // A failed last lookup is answered with null, not an error; the reason goes only to the
        // debug line.
        return Answer::null();
    }
    gui_debug_line("[search] REST instruments/info found: " + optional_text(result->symbol) +
                   " additionalFields=" + optional_fields_text(result->additionalFields));
    return Answer::json(symbol_info_json(info_of(result.value())));
}

Answer subscribe_quotes(CommandContext& ctx, const Json& args) {
    auto symbols = args.at("symbols").get<std::vector<std::string>>();
    auto handle = broker_of(*ctx.state);
    if (!handle) return Answer::error("Not connected");
    // The list replaces the last one: a resync asks again only for what the screen shows.
    ctx.state->quote_symbols.with([&](std::set<std::string>& asked) { asked = {symbols.begin(), symbols.end()}; });
    // The symbols are recorded by now, and a failed call doesn't take them out again.
    return call_broker<void>(
        ctx, [handle, symbols] { return handle->subscribe_quotes(symbols); }, [] { return Answer::null(); },
        [](const std::string& text) { return "Subscribe failed: " + text; });
}

namespace {

using SymbolChange = Result<void> (BrokerHandle::*)(const std::vector<std::string>&, const std::vector<std::string>&);

// The shared body of the depth and time-and-sales commands. `change` is the broker method to call
// and `followed` the matching set in the state, and the two must belong to the same feed. Unlike
// subscribe_quotes, the page sends differences here, so the set is edited and not replaced.
Answer change_subscription(CommandContext& ctx, const Json& args, SymbolChange change,
                           Guarded<std::set<std::string>>& followed) {
    auto add = args.at("add").get<std::vector<std::string>>();
    auto remove = args.at("remove").get<std::vector<std::string>>();
    auto handle = broker_of(*ctx.state);
    if (!handle) return Answer::error("Not connected");
    followed.with([&](std::set<std::string>& now) {
        // Removing comes before adding, so a symbol in both lists stays. From {AAPL, MSFT},
        // removing AAPL and adding AAPL and TSLA leaves all three.
        for (const auto& s : remove) now.erase(s);
        now.insert(add.begin(), add.end());
    });
    return call_broker<void>(
        ctx, [handle, add, remove, change] { return ((*handle).*change)(add, remove); },
        [] { return Answer::null(); }, [](const std::string& text) { return "Subscribe failed: " + text; });
}

}  // namespace

Answer subscribe_depth(CommandContext& ctx, const Json& args) {
    return change_subscription(ctx, args, &BrokerHandle::subscribe_depth, ctx.state->depth_symbols);
}

Answer subscribe_timeandsale(CommandContext& ctx, const Json& args) {
    return change_subscription(ctx, args, &BrokerHandle::subscribe_timeandsale, ctx.state->tape_symbols);
}

}  // namespace tallyvox::gui
