// request_short_locate, accept_short_locate, decline_short_locate.
#include "gui/commands/commands.hpp"
#include "gui/link_health.hpp"

namespace tallyvox::gui {

Answer request_short_locate(CommandContext& ctx, const Json& args) {
    const auto symbol = args.at("symbol").get<std::string>();
    const Json& given = args.at("quantity");
    // Both 100 and 100.0 are accepted as 100. A fraction is dropped, so 100.7 also becomes 100.
    const auto quantity = given.is_number_integer() ? given.get<int64_t>() : static_cast<int64_t>(given.get<double>());
    const auto destination = args.at("destination").get<std::string>();
    auto handle = broker_of(*ctx.state);
    if (!handle) return Answer::error("Not connected");
    if (auto refusal = link_refusal(*ctx.state)) return Answer::error(*refusal);
    // The task captures by value, so it has its own copy of the arguments and its own share of the
    // handle.
    return call_broker<void>(
        ctx, [=] { return handle->request_short_locate(symbol, quantity, destination); },
        [] { return Answer::null(); });
}

// The id is read before the connection is looked at, so a call without one fails on its arguments
// first.
Answer accept_short_locate(CommandContext& ctx, const Json& args) {
    const auto id = args.at("locateId").get<std::string>();
    auto handle = broker_of(*ctx.state);
    if (!handle) return Answer::error("Not connected");
    if (auto refusal = link_refusal(*ctx.state)) return Answer::error(*refusal);
    return call_broker<void>(
        ctx, [=] { return handle->accept_short_locate(id); }, [] { return Answer::null(); });
}

// Declining needs only a broker handle; unlike requesting and accepting, it isn't held back by
// link_refusal.
Answer decline_short_locate(CommandContext& ctx, const Json& args) {
    const auto id = args.at("locateId").get<std::string>();
    auto handle = broker_of(*ctx.state);
    if (!handle) return Answer::error("Not connected");
    return call_broker<void>(
        ctx, [=] { return handle->decline_short_locate(id); }, [] { return Answer::null(); });
}

}  // namespace tallyvox::gui
