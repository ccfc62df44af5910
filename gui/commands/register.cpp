// Every page command, in its registration order.
#include "gui/commands/commands.hpp"
#include "gui/lifecycle.hpp"

namespace tallyvox::gui {

// Each handler that needs the context captures the shared pointer by value, so the context lives
// at least as long as the handlers in the table. The argument names are a contract: handlers look
// values up by the same spelling, as optional_number does with its key, so a rename has to be made
// on both sides.
void register_commands(CommandTable& table, const std::shared_ptr<CommandContext>& ctx) {
    using K = ArgKind;
    // Adapts a command that takes only the context to the table's handler signature; the JSON
    // arguments are dropped. The inner lambda copies ctx and fn because the adapter itself is gone
    // once registration returns.
    auto none = [ctx](Answer (*fn)(CommandContext&)) { return [ctx, fn](const Json&) { return fn(*ctx); }; };
    auto with_args = [ctx](Answer (*fn)(CommandContext&, const Json&)) {
        return [ctx, fn](const Json& args) { return fn(*ctx, args); };
    };

    // connect receives the shared pointer itself, not a reference to the context, so it bypasses
    // both adapters.
    table.add("connect", {}, [ctx](const Json&) { return connect(ctx); });
    table.add("disconnect", {}, none(disconnect));
    table.add("switch_account", {required("accountId", K::Text)}, with_args(switch_account));
    table.add("get_state", {}, none(get_state));
    table.add("close_window", {}, none(close_window));
    table.add("get_config", {}, none(get_config));
    // The nested list describes the fields inside config. The risk object is declared without a
    // field list of its own, so its keys are not spelled out here.
    table.add("save_config",
              {required("config", K::Object,
                        {optional("broker_type", K::Text), required("base_url", K::Text),
                         required("username", K::Text), required("password", K::Text),
                         optional("gateway_address", K::Text), optional("client_id", K::Integer),
                         required("account_id", K::Text), required("allow_live", K::Boolean),
                         optional("theme", K::Text), optional("risk", K::Object)})},
              with_args(save_config));
    table.add("save_theme", {required("theme", K::Text)}, with_args(save_theme));
    table.add("search_symbol", {required("query", K::Text)}, with_args(search_symbol));
    // The two prices are optional because not every order type has them: a market order carries
    // neither a limit nor a stop price.
    table.add("place_order",
              {required("symbol", K::Text), required("side", K::Text), required("orderType", K::Text),
               required("quantity", K::Number), optional("price", K::Number), optional("stopPrice", K::Number),
               required("tif", K::Text)},
              with_args(place_order));
    table.add("cancel_order", {required("orderChainId", K::Text)}, with_args(cancel_order));
    table.add("close_position", {required("positionCode", K::Text), required("symbol", K::Text)},
              with_args(close_position));
    table.add("get_hotkeys", {}, none(get_hotkeys));
    // The fraction is a Number, so parts such as 0.5 fit; price and offset may both be left out.
    table.add("close_symbol_position",
              {required("symbol", K::Text), required("fraction", K::Number), optional("price", K::Number),
               optional("offset", K::Number)},
              with_args(close_symbol_position));
    table.add("subscribe_quotes", {required("symbols", K::TextList)}, with_args(subscribe_quotes));
    // Depth and time-and-sale take changes, as one list to add and one to remove, and both lists
    // must be present even when one is empty.
    table.add("subscribe_depth", {required("add", K::TextList), required("remove", K::TextList)},
              with_args(subscribe_depth));
    table.add("subscribe_timeandsale", {required("add", K::TextList), required("remove", K::TextList)},
              with_args(subscribe_timeandsale));
    table.add("refresh", {}, none(refresh));
    // Needs no context, since it answers from a constant, and is the one command registered with
    // RunOn::Caller.
    table.add("get_version", {}, [](const Json&) { return get_version(); }, RunOn::Caller);
    table.add("get_short_locate_destinations", {}, none(get_short_locate_destinations));
    // The quantity is an Integer here, unlike the Number that place_order takes, so 100 fits the
    // declared kind and 2.5 does not.
    table.add("request_short_locate",
              {required("symbol", K::Text), required("quantity", K::Integer), required("destination", K::Text)},
              with_args(request_short_locate));
    table.add("accept_short_locate", {required("locateId", K::Text)}, with_args(accept_short_locate));
    table.add("decline_short_locate", {required("locateId", K::Text)}, with_args(decline_short_locate));
    table.add("cancel_orders", {optional("symbol", K::Text)}, with_args(cancel_orders));
    table.add("flatten", {optional("symbol", K::Text), optional("offset", K::Number)}, with_args(flatten));
    table.add("flatten_preview", {}, none(flatten_preview));
}

}  // namespace tallyvox::gui
