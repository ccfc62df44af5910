// From a decoded stream message to broker events.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/broker_text_bounds.hpp"
#include "core/dxtrade/protocol/messages.hpp"

namespace tallyvox::dxtrade {

namespace {

// Inherits the call operator of each lambda it is given, so std::visit picks the handler by the
// message's type. With no catch-all among them, a new message type without a handler fails to
// compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Keeps the order of the levels and of the venues in them. Exchange codes are moved out, so
// `levels` must not be read for them afterwards.
std::vector<DepthLevel> depth_levels(std::vector<LadderLevelWire>& levels) {
    std::vector<DepthLevel> out;
    out.reserve(levels.size());
    for (auto& level : levels) {
        DepthLevel d{level.price, level.size, {}};
        d.venues.reserve(level.marketMakerTOs.size());
        for (auto& venue : level.marketMakerTOs) d.venues.emplace_back(std::move(venue.exchangeCode), venue.size);
        out.push_back(std::move(d));
    }
    return out;
}

// Quotes, trades and summaries all end here: one PriceUpdate for each element, whose contents are
// moved out.
void price_updates(std::vector<PriceQuote>& quotes, std::vector<BrokerEvent>& out) {
    for (auto& q : quotes) out.emplace_back(events::PriceUpdate{std::move(q)});
}

// The server keeps a user's default stock route under the key "DEFAULT_ORDER_ROUTE_<account> STOCK",
// with one space.
constexpr std::string_view kRoutePrefix = "DEFAULT_ORDER_ROUTE_";
// The space belongs to the suffix, so "DEFAULT_ORDER_ROUTE_A1 STOCK" gives "A1" without a trailing
// space.
constexpr std::string_view kStockRouteSuffix = " STOCK";

std::set<std::string> stock_route_accounts(const std::map<std::string, std::string>& settings) {
    std::set<std::string> accounts;
    for (const auto& entry : settings) {
        std::string_view k(entry.first);
        // Prefix and suffix take 20 + 6 = 26 characters; a shorter key cannot hold both, and the
        // two removals below stay inside the key.
        if (k.size() < kRoutePrefix.size() + kStockRouteSuffix.size()) continue;
        if (!k.starts_with(kRoutePrefix) || !k.ends_with(kStockRouteSuffix)) continue;
        k.remove_prefix(kRoutePrefix.size());
        k.remove_suffix(kStockRouteSuffix.size());
        // The view points into the settings' key; the set stores its own copy, which stays valid
        // when the settings are moved away.
        accounts.emplace(k);
    }
    return accounts;
}

}  // namespace

// Uses the message up: its texts and lists are moved into the events, so it can be called only on
// an rvalue.
std::vector<BrokerEvent> DxTradeMessage::into_broker_events() && {
    std::vector<BrokerEvent> out;
    std::move(*this).append_broker_events(out);
    return out;
}

void DxTradeMessage::append_broker_events(std::vector<BrokerEvent>& out) && {
    // `out` may already hold events of earlier messages; this marks where the new ones start, so
    // that the final loop bounds only those.
    const size_t first = out.size();
    std::visit(
        Overloaded{
            [&](message::Accounts& m) {
                events::Accounts e;
                e.available_accounts.reserve(m.available.size());
                for (const auto& a : m.available) e.available_accounts.push_back(a.into_normalized());
                if (m.current) e.current_account = m.current->into_normalized();
                out.emplace_back(std::move(e));
            },
            [&](message::AccountSwitched& m) { out.emplace_back(events::AccountSwitched{std::move(m.account_id)}); },
            [&](message::AccountMetrics& m) {
                out.emplace_back(events::AccountMetrics{std::move(m.account), std::move(m.metrics)});
            },
            [&](message::Orders& m) { out.emplace_back(events::Orders{std::move(m.account), std::move(m.orders)}); },
            [&](message::Positions& m) {
                out.emplace_back(events::Positions{std::move(m.account), std::move(m.positions)});
            },
            [&](message::Instruments& m) { out.emplace_back(events::Instruments{std::move(m.instruments)}); },
            [&](message::Quotes& m) { price_updates(m.quotes, out); },
            [&](message::Trades& m) { price_updates(m.quotes, out); },
            [&](message::Summaries& m) { price_updates(m.quotes, out); },
            [&](message::ShortLocateDestinations& m) {
                out.emplace_back(events::ShortLocateDestinations{std::move(m.destinations)});
            },
            [&](message::ShortLocateUpdate& m) { out.emplace_back(events::ShortLocateUpdate{std::move(m.request)}); },
            [&](message::ShortLocateOrders& m) {
                for (auto& r : m.requests) out.emplace_back(events::ShortLocateUpdate{std::move(r)});
            },
            [&](message::DefaultRoutes& m) { out.emplace_back(events::DefaultRoutes{std::move(m.routes)}); },
            [&](message::UserSettings& m) {
                // Worked out before the settings are moved into the event; afterwards the keys
                // would be gone.
                auto accounts = stock_route_accounts(m.settings);
                out.emplace_back(events::UserSettings{std::move(m.settings), std::move(accounts)});
            },
            [&](message::Ladder& m) {
                for (auto& book : m.books) {
                    const auto& symbol = book.orderBookSymbol;
                    // market_depth_body asks for ORDER and COMPOSITE_REGIONAL books of each
                    // symbol; only the ORDER book becomes a DepthUpdate, and a book without a
                    // symbol is skipped.
                    if (symbol.modelFilter != "ORDER" || !symbol.symbol) continue;
                    out.emplace_back(
                        events::DepthUpdate{*symbol.symbol, depth_levels(book.bids), depth_levels(book.asks)});
                }
            },
            [&](message::TimeAndSales& m) {
                // Flattens the groups: one with two sales and one with three give five Trade
                // events, each carrying its group's symbol. A missing exchange code becomes an
                // empty text.
                for (auto& group : m.groups) {
                    for (auto& sale : group.list) {
                        out.emplace_back(events::Trade{group.symbol, sale.price, sale.size, sale.time,
                                                       sale.exchangeCode.value_or("")});
                    }
                }
            },
            [&](message::OrderRejections& m) {
                for (auto& r : m.rejections) out.emplace_back(std::move(r));
            },
            [&](message::Unknown&) {},
        },
        value);
    // The server's texts and lists are bounded before anything keeps them.
    for (size_t i = first; i < out.size(); ++i) bound_broker_event(out[i]);
}

}  // namespace tallyvox::dxtrade
