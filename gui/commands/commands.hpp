#pragma once
// The page's commands (argument keys as the page sends them, in camel case).
#include <map>
#include <optional>
#include <string>

#include "gui/commands/command_context.hpp"

namespace tallyvox::gui {

Answer get_state(CommandContext& ctx);
Answer close_window(CommandContext& ctx);
Answer get_version();
Answer get_short_locate_destinations(CommandContext& ctx);

Answer get_config(CommandContext& ctx);
Answer save_config(CommandContext& ctx, const Json& args);
Answer save_theme(CommandContext& ctx, const Json& args);
Answer get_hotkeys(CommandContext& ctx);

Answer search_symbol(CommandContext& ctx, const Json& args);
Answer subscribe_quotes(CommandContext& ctx, const Json& args);
// Level 2 and the tape: the symbols in `add` are asked for, those in `remove` dropped.
Answer subscribe_depth(CommandContext& ctx, const Json& args);
Answer subscribe_timeandsale(CommandContext& ctx, const Json& args);

Answer place_order(CommandContext& ctx, const Json& args);
Answer cancel_order(CommandContext& ctx, const Json& args);
Answer close_position(CommandContext& ctx, const Json& args);
Answer close_symbol_position(CommandContext& ctx, const Json& args);
// Cancels the working orders of the current account: of "symbol" when given, else all of them.
Answer cancel_orders(CommandContext& ctx, const Json& args);
// Cancels the working orders, then closes the positions at a marketable price: of "symbol" when
// given, else every one of the current account.
Answer flatten(CommandContext& ctx, const Json& args);
// {"positions": N, "orders": M}: what a flatten of everything would close and cancel.
Answer flatten_preview(CommandContext& ctx);

Answer request_short_locate(CommandContext& ctx, const Json& args);
Answer accept_short_locate(CommandContext& ctx, const Json& args);
Answer decline_short_locate(CommandContext& ctx, const Json& args);

// "ETB" or "HTB" from the first extra field whose key contains EASY_TO_BORROW; unknown otherwise.
std::optional<std::string> borrow_status_from(const std::optional<std::map<std::string, std::string>>& fields);

// Number of units a close of `fraction` of a position of |quantity| `whole` sends.
double close_quantity(double whole, double fraction);

// Optional argument readers: absent and null give nothing.
std::optional<double> optional_number(const Json& args, const char* key);

}  // namespace tallyvox::gui
