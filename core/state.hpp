#pragma once
// The session state: everything the broker reported during one connection, filtered by the
// current account, folded event by event.
#include <bitset>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/broker_event.hpp"
#include "core/market_books.hpp"
#include "core/state_text.hpp"
#include "core/types.hpp"

namespace tallyvox {

struct AppState {
    // Nothing in the state expires, so what a server can make it hold is bounded here: quotes,
    // instruments and short-locate requests for new keys beyond these counts are dropped.
    static constexpr size_t kMaxQuotes = 10000;
    static constexpr size_t kMaxInstruments = 10000;
    static constexpr size_t kMaxShortLocateRequests = 10000;

    std::optional<AccountMetrics> metrics;
    std::vector<Account> accounts;
    std::vector<Position> positions;
    std::vector<Order> orders;
    std::vector<Instrument> instruments;
    std::string status = "Disconnected";
    std::vector<std::string> short_locate_destinations;
    std::vector<ShortLocateRequest> short_locate_requests;
    std::optional<Account> current_account;
    std::unordered_map<std::string, PriceQuote> prices;
    std::unordered_map<std::string, AccountMetrics> metrics_cache;
    std::map<std::string, std::map<std::string, std::string>> default_routes;
    std::map<std::string, std::string> user_settings;
    std::set<std::string> stock_route_accounts;
    std::map<std::string, std::vector<Position>> pending_positions;
    std::map<std::string, std::vector<Order>> pending_orders;
    MarketBooks market;  // Level 2 books and time-and-sales tapes
    bool connected = false;

    // Folds one event; true when the page should receive a fresh copy.
    bool apply(BrokerEvent event);

    std::optional<std::string> current_account_id() const;
    bool is_current_account(std::string_view account_id) const;
    // Whether the user chose a default stock route for the current account.
    bool has_user_route() const;

    // The page's form: one object with twelve snake-case keys, written from the members.
    void write_json(std::string& out) const;
    std::string to_json() const;

    // The parts changed since the last call, rewritten in the page's form, and kept as the
    // state's text; the first call gives every part. Only what changed is written again.
    StateUpdate take_update();
    // The parts as of the last `take_update`.
    const StateText& text() const { return text_; }
    // Marks a part (or one symbol's entry of a per-symbol part) as changed; `apply` marks what
    // it changes, code that sets a member directly marks it here.
    void mark_changed(StatePart part);
    void mark_changed(StatePart part, const std::string& symbol);

private:
    JsonText write_part(StatePart part) const;
    size_t symbols_count(StatePart part) const;
    std::vector<std::string> symbols_of(StatePart part) const;
    JsonText write_entry(StatePart part, const std::string& symbol) const;
    PartChange rewrite(StatePart part);

    StateText text_;
    std::bitset<kStatePartCount> changed_;
    std::array<std::set<std::string>, kStatePartCount> changed_symbols_;
};

}  // namespace tallyvox
