/*
 * Folds broker events into the session state and renders what changed as JSON. AppState::apply
 * hands an event to the matching Fold overload, which updates the members, marks the parts or
 * symbols it touched and returns true only if it marked something. take_update later renders the
 * marked pieces, stores them in text_ and clears the marks, so several events can be gathered into
 * one update. A member changed without mark_changed stays out of the incremental updates, while
 * to_json renders straight from the members and ignores the marks.
 */
#include "core/state.hpp"

#include <cstdio>
#include <memory>

#include "core/debug.hpp"
#include "core/json_write.hpp"

namespace tallyvox {

namespace {

// Diagnostic forms: a text in double quotes with its special characters escaped, an optional
// value as None or Some(...).
std::string debug_quoted(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    for (char ch : s) {
        // Without the cast, bytes of multi-byte UTF-8 characters could be negative where char is
        // signed and would be escaped as control characters. As unsigned values they are above
        // 0x7F and pass through unchanged.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[10];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
    return out;
}

std::string optional_text(const std::optional<std::string>& v) { return v ? "Some(" + debug_quoted(*v) + ")" : "None"; }

std::string optional_number(const std::optional<double>& v) { return v ? "Some(" + number_text(*v) + ")" : "None"; }

// std::map iterates in key order, so equal maps give equal text, for example {"a": "1", "b": "2"};
// an empty map gives {}.
std::string text_map(const std::map<std::string, std::string>& map) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : map) {
        if (!first) out += ", ";
        first = false;
        out += debug_quoted(k) + ": " + debug_quoted(v);
    }
    return out + "}";
}

std::string text_list(const std::vector<std::string>& list) {
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += ", ";
        out += debug_quoted(list[i]);
    }
    return out + "]";
}

// The outer key is the account and the inner map is printed by text_map, giving {"A": {"x": "y"}}.
std::string routes_text(const std::map<std::string, std::map<std::string, std::string>>& routes) {
    std::string out = "{";
    bool first = true;
    for (const auto& [account, by_type] : routes) {
        if (!first) out += ", ";
        first = false;
        out += debug_quoted(account) + ": " + text_map(by_type);
    }
    return out + "}";
}

const char* bool_text(bool v) { return v ? "true" : "false"; }

// Positions often carry only the broker's instrument id; the symbol comes from the instruments seen.
void fill_symbols(std::vector<Position>& positions, const std::vector<Instrument>& instruments) {
    for (auto& p : positions) {
        // A symbol that came with the position is kept, and a position without an instrument id
        // can't be looked up.
        if (p.symbol || !p.positionKey || !p.positionKey->instrumentId) continue;
        const std::string& id = *p.positionKey->instrumentId;
        // The first instrument with the id wins; when none has it, the symbol stays absent.
        for (const auto& instrument : instruments) {
            if (instrument.id == id) {
                p.symbol = instrument.symbol;
                break;
            }
        }
    }
}

template <class T>
void write_array(std::string& out, const std::vector<T>& list) {
    out.push_back('[');
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out.push_back(',');
        tallyvox::write_json(out, list[i]);
    }
    out.push_back(']');
}

}  // namespace

std::optional<std::string> AppState::current_account_id() const {
    if (!current_account) return std::nullopt;
    return current_account->id;
}

// An event without an account id is taken as meant for the current account, and while no account
// is current every id matches. The orders and positions handlers therefore check for a current
// account before they rely on this.
bool AppState::is_current_account(std::string_view account_id) const {
    return account_id.empty() || !current_account || current_account->id == account_id;
}

// Without a current account there is nothing to look up, so the answer is false.
bool AppState::has_user_route() const {
    if (!current_account) return false;
    return stock_route_accounts.count(current_account->id) > 0;
}

namespace {

// Visitor for std::visit, with an overload for each event type. The overloads take the event by
// non-const reference so that they can move its lists into the state; anything needed from the
// event afterwards must be read or copied before the move.
struct Fold {
    AppState& s;

    // Gives nothing both for an absent id and for an account whose metrics haven't been seen, so a
    // caller that assigns the result also clears the old figures.
    std::optional<AccountMetrics> cached_metrics(const std::optional<std::string>& id) const {
        if (!id) return std::nullopt;
        auto it = s.metrics_cache.find(*id);
        if (it == s.metrics_cache.end()) return std::nullopt;
        return it->second;
    }

    bool operator()(events::Accounts& e) {
        // Both ids are copied before current_account is replaced below, since the comparison and
        // the buffer lookups still need them.
        const auto old_id = s.current_account_id();
        std::optional<std::string> new_id;
        if (e.current_account) new_id = e.current_account->id;
        if (debug_enabled()) {
            debug_line("[state] ACCOUNTS: old_current=" + optional_text(old_id) + " new_current=" +
                       optional_text(new_id) + " available=" + std::to_string(e.available_accounts.size()));
        }
        // Two absent ids compare equal, and going from an account to none counts as a change. The
        // old account's positions and orders must go at once, or they would show under the new
        // one.
        if (new_id != old_id) {
            s.metrics = cached_metrics(new_id);
            s.positions.clear();
            s.orders.clear();
            if (debug_enabled()) {
                debug_line(std::string("[state] Account changed — metrics_cached=") + bool_text(s.metrics.has_value()));
            }
        }
        s.current_account = std::move(e.current_account);
        s.accounts = std::move(e.available_accounts);
        if (new_id) {
            // Lists that arrived before any account was current wait in the buffers by account id.
            // Symbols are filled in now, not when the list was buffered, because instruments may
            // have arrived in between.
            if (auto it = s.pending_positions.find(*new_id); it != s.pending_positions.end()) {
                auto list = std::move(it->second);
                s.pending_positions.erase(it);
                fill_symbols(list, s.instruments);
                if (debug_enabled()) {
                    debug_line("[state] Applying " + std::to_string(list.size()) + " buffered positions for account " +
                               *new_id);
                }
                s.positions = std::move(list);
            }
            if (auto it = s.pending_orders.find(*new_id); it != s.pending_orders.end()) {
                auto list = std::move(it->second);
                s.pending_orders.erase(it);
                if (debug_enabled()) {
                    debug_line("[state] Applying " + std::to_string(list.size()) + " buffered orders for account " +
                               *new_id);
                }
                s.orders = std::move(list);
            }
        }
        // Buffers of the other accounts are dropped as well, and all of them when the event brings
        // no current account.
        s.pending_positions.clear();
        s.pending_orders.clear();
        // All five parts are marked even when the account stayed the same, since the account
        // record and the list may differ under the same id.
        for (auto part : {StatePart::CurrentAccount, StatePart::Accounts, StatePart::Metrics, StatePart::Positions,
                          StatePart::Orders}) {
            s.mark_changed(part);
        }
        return true;
    }

    bool operator()(events::AccountSwitched& e) {
        const auto old_id = s.current_account_id();
        if (debug_enabled()) {
            debug_line("[state] ACCOUNT_SWITCHED: old=" + optional_text(old_id) + " new=" + e.account_id);
        }
        // Points into s.accounts, which must not change before the account is copied into
        // current_account.
        const Account* found = nullptr;
        for (const auto& a : s.accounts) {
            if (a.id == e.account_id) {
                found = &a;
                break;
            }
        }
        // An id missing from the list leaves the state as it was, with nothing marked.
        if (!found) {
            debug_line("[state] ACCOUNT_SWITCHED: account " + e.account_id + " not found in accounts list");
            return false;
        }
        // An absent old id is unequal to any string, so choosing the first account counts as a
        // switch.
        const bool same = old_id == e.account_id;
        s.current_account = *found;
        // The cache is used even when the account is the same; if it holds nothing for the id, the
        // metrics become absent until the next metrics event.
        s.metrics = cached_metrics(e.account_id);
        if (!same) {
            s.positions.clear();
            s.orders.clear();
        }
        for (auto part : {StatePart::CurrentAccount, StatePart::Metrics, StatePart::Positions, StatePart::Orders}) {
            s.mark_changed(part);
        }
        if (debug_enabled()) {
            debug_line("[state] Switched to account " + e.account_id + ", same=" + bool_text(same) +
                       ", metrics_cached=" + bool_text(s.metrics.has_value()));
        }
        return true;
    }

    bool operator()(events::AccountMetrics& e) {
        const bool matches = s.is_current_account(e.account_id);
        if (debug_enabled()) {
            debug_line("[state] ACCOUNT_METRICS accountId=" + debug_quoted(e.account_id) +
                       " current=" + optional_text(s.current_account_id()) + " matches=" + bool_text(matches));
        }
        // Cached for any named account, current or not, so that a later switch can show its
        // figures at once. The copy has to come before the move below; metrics without an account
        // id have no key and aren't cached.
        if (!e.account_id.empty()) s.metrics_cache[e.account_id] = e.metrics;
        if (matches) {
            if (debug_enabled()) {
                debug_line("[state] Metrics values: equity=" + optional_number(e.metrics.equity) +
                           " bp=" + optional_number(e.metrics.stockBuyingPower) +
                           " openPl=" + optional_number(e.metrics.openPl) +
                           " dayRpl=" + optional_number(e.metrics.dayClosedPl));
            }
            s.metrics = std::move(e.metrics);
            s.mark_changed(StatePart::Metrics);
        }
        return matches;
    }

    bool operator()(events::Orders& e) {
        // Three outcomes: a list for the current account, or one without an id, replaces the
        // orders; a list for another account is dropped; a named list that comes before any
        // account is current is buffered.
        if (s.current_account || e.account_id.empty()) {
            const bool matches = s.is_current_account(e.account_id);
            if (matches) {
                s.orders = std::move(e.orders);
                s.mark_changed(StatePart::Orders);
            }
            return matches;
        }
        // A later list for the same account replaces the buffered one; the two are not merged.
        s.pending_orders[e.account_id] = std::move(e.orders);
        return false;
    }

    bool operator()(events::Positions& e) {
        if (s.current_account || e.account_id.empty()) {
            const bool matches = s.is_current_account(e.account_id);
            if (matches) {
                // Must run before the move, while the event still owns the list.
                fill_symbols(e.positions, s.instruments);
                s.positions = std::move(e.positions);
                s.mark_changed(StatePart::Positions);
            }
            return matches;
        }
        // Kept without looking up symbols; the Accounts handler does that when it takes the list
        // over.
        s.pending_positions[e.account_id] = std::move(e.positions);
        return false;
    }

    bool operator()(events::Instruments& e) {
        for (auto& instrument : e.instruments) {
            if (debug_enabled()) {
                debug_line("[state] INSTRUMENT sym=" + optional_text(instrument.symbol) + " additionalFields=" +
                           (instrument.additionalFields ? "Some(" + text_map(*instrument.additionalFields) + ")"
                                                        : std::string("None")));
            }
            bool replaced = false;
            for (auto& known : s.instruments) {
                // Instruments are matched by symbol, not by id, and a match replaces the whole
                // record, so fields missing from the new one are lost. Two absent symbols compare
                // equal and share one entry.
                if (known.symbol == instrument.symbol) {
                    known = std::move(instrument);
                    replaced = true;
                    break;
                }
            }
            if (!replaced) {
                // The limit stops only new entries. The loop goes on after a drop, because a later
                // instrument of the same event may still replace a known one.
                if (s.instruments.size() >= AppState::kMaxInstruments) {
                    debug_line("[state] INSTRUMENT dropped: instrument limit reached");
                    continue;
                }
                s.instruments.push_back(std::move(instrument));
            }
        }
        s.mark_changed(StatePart::Instruments);
        return true;
    }

    bool operator()(events::PriceUpdate& e) {
        const PriceQuote& q = e.quote;
        if (debug_enabled()) {
            debug_line("[state] PRICE_UPDATE symbol=" + q.symbol + " bid=" + optional_number(q.bid) +
                       " ask=" + optional_number(q.ask) + " last=" + optional_number(q.last));
        }
        auto it = s.prices.find(q.symbol);
        if (it == s.prices.end()) {
            // A full table refuses new symbols, while quotes already held keep updating.
            if (s.prices.size() >= AppState::kMaxQuotes) {
                debug_line("[state] PRICE_UPDATE dropped: quote limit reached");
                return false;
            }
            it = s.prices.emplace(q.symbol, PriceQuote{}).first;
            it->second.symbol = q.symbol;
        }
        PriceQuote& entry = it->second;
        // Clearing comes before the assignments, so an update that both clears the bid and carries
        // a new one ends with the new one. The size goes with its price, or it would be left
        // describing a bid that is gone.
        if (q.clears_bid) entry.bid.reset(), entry.bid_size.reset();
        if (q.clears_ask) entry.ask.reset(), entry.ask_size.reset();
        // A field absent from the update keeps its earlier value: with 10.00 bid and 10.02 ask, an
        // update with only a bid of 10.01 leaves 10.01 and 10.02.
        if (q.bid) entry.bid = q.bid;
        if (q.ask) entry.ask = q.ask;
        if (q.last) entry.last = q.last;
        if (q.timestamp) entry.timestamp = q.timestamp;
        if (q.volume) entry.volume = q.volume;
        if (q.bid_size) entry.bid_size = q.bid_size;
        if (q.ask_size) entry.ask_size = q.ask_size;
        if (q.last_size) entry.last_size = q.last_size;
        if (q.delayed) entry.delayed = q.delayed;
        // An update without an arrival time keeps the old one, so the quote's age goes on counting
        // from there.
        if (q.received_ms) entry.received_ms = q.received_ms;
        s.mark_changed(StatePart::Prices, q.symbol);
        return true;
    }

    // Stored but not marked, and false is returned, because write_part renders no part from it.
    // The default routes and user settings below are handled the same way.
    bool operator()(events::ShortLocateDestinations& e) {
        if (debug_enabled()) debug_line("[state] SHORT_LOCATE_DESTINATIONS: " + text_list(e.destinations));
        s.short_locate_destinations = std::move(e.destinations);
        return false;
    }

    bool operator()(events::ShortLocateUpdate& e) {
        if (debug_enabled()) {
            debug_line("[state] SHORT_LOCATE_UPDATE: id=" + e.request.id + " symbol=" + e.request.symbol +
                       " status=" + std::string(short_locate_status_name(e.request.status)));
        }
        // An update with a known id replaces the whole request in place and keeps its position in
        // the list, even when the list is full.
        for (auto& known : s.short_locate_requests) {
            if (known.id == e.request.id) {
                known = std::move(e.request);
                s.mark_changed(StatePart::ShortLocateRequests);
                return true;
            }
        }
        if (s.short_locate_requests.size() >= AppState::kMaxShortLocateRequests) {
            debug_line("[state] SHORT_LOCATE_UPDATE dropped: request limit reached");
            return false;
        }
        s.short_locate_requests.push_back(std::move(e.request));
        s.mark_changed(StatePart::ShortLocateRequests);
        return true;
    }

    bool operator()(events::OrderRejection& e) {
        if (debug_enabled()) {
            debug_line("[state] ORDER_REJECTION: code=" + e.order_code + " symbol=" + e.symbol + " reason=" + e.reason);
        }
        bool any = false;
        for (auto& o : s.orders) {
            // The code may be either the order code or the order id. An empty code is ruled out
            // first, or it would match orders whose own code is an empty string.
            const bool by_code = !e.order_code.empty() && (o.orderCode == e.order_code || o.orderId == e.order_code);
            // A symbol names every rejected order of it; only those without a reason yet are this one.
            const bool by_symbol = !e.symbol.empty() && o.instrument == e.symbol && o.status == OrderStatus::Rejected &&
                                   (!o.rejectReason || o.rejectReason->empty());
            if (by_code || by_symbol) {
                // A match by code overwrites an earlier reason, while a match by symbol fills only
                // an empty one. The loop doesn't stop at the first match, so one event can set the
                // reason on several orders.
                o.rejectReason = e.reason;
                any = true;
            }
        }
        if (any) s.mark_changed(StatePart::Orders);
        return any;
    }

    bool operator()(events::DefaultRoutes& e) {
        if (debug_enabled()) debug_line("[state] DEFAULT_ROUTES: " + routes_text(e.routes));
        s.default_routes = std::move(e.routes);
        return false;
    }

    bool operator()(events::UserSettings& e) {
        // Logs only the number of settings, not their contents.
        if (debug_enabled()) debug_line("[state] USER_SETTINGS: " + std::to_string(e.settings.size()) + " keys");
        s.user_settings = std::move(e.settings);
        s.stock_route_accounts = std::move(e.stock_route_accounts);
        return false;
    }

    bool operator()(events::DepthUpdate& e) {
        // Copied first so that the mark doesn't depend on what apply leaves in the event.
        const std::string symbol = e.symbol;
        if (!s.market.apply(e)) return false;
        s.mark_changed(StatePart::Books, symbol);
        return true;
    }
    bool operator()(events::Trade& e) {
        const std::string symbol = e.symbol;
        // The trade is passed on with the symbol's current quote, or null when no quote has been
        // seen.
        auto quote = s.prices.find(e.symbol);
        if (!s.market.apply(e, quote == s.prices.end() ? nullptr : &quote->second)) return false;
        s.mark_changed(StatePart::Tapes, symbol);
        return true;
    }
    bool operator()(events::Heartbeat&) { return false; }
    bool operator()(events::BrokerLink&) { return false; }
};

}  // namespace

// The event is taken by value, so the handlers move from this copy and the caller's object is
// touched only if it was moved in.
bool AppState::apply(BrokerEvent event) { return std::visit(Fold{*this}, event); }

namespace {

template <class T>
void write_optional(std::string& out, const std::optional<T>& value) {
    if (value) {
        tallyvox::write_json(out, *value);
    } else {
        write_json_null(out);
    }
}

}  // namespace

// Renders one part into a shared string that is not changed afterwards, so it can be handed on
// without copying. Per-symbol parts give null; a caller must test is_per_symbol before using the
// result.
JsonText AppState::write_part(StatePart part) const {
    std::string out;
    switch (part) {
        case StatePart::CurrentAccount: write_optional(out, current_account); break;
        case StatePart::Accounts: write_array(out, accounts); break;
        case StatePart::Metrics: write_optional(out, metrics); break;
        case StatePart::Positions:
            // The factor is a guess at the bytes per record and not a limit: ten positions reserve
            // 4002 bytes, and a longer text still grows the string.
            out.reserve(positions.size() * 400 + 2);
            write_array(out, positions);
            break;
        case StatePart::Orders:
            out.reserve(orders.size() * 700 + 2);
            write_array(out, orders);
            break;
        case StatePart::Instruments:
            out.reserve(instruments.size() * 500 + 2);
            write_array(out, instruments);
            break;
        case StatePart::Connected: write_json_bool(out, connected); break;
        case StatePart::Status: write_json_string(out, status); break;
        case StatePart::ShortLocateRequests: write_array(out, short_locate_requests); break;
        case StatePart::Prices:
        case StatePart::Books:
        case StatePart::Tapes: return nullptr;  // kept per symbol
    }
    return std::make_shared<const std::string>(std::move(out));
}

size_t AppState::symbols_count(StatePart part) const {
    if (part == StatePart::Prices) return prices.size();
    if (part == StatePart::Books) return market.books().size();
    if (part == StatePart::Tapes) return market.tapes().size();
    return 0;
}

// The symbols come in the order of the map itself, the order in which write_json walks the prices;
// other parts give an empty list.
std::vector<std::string> AppState::symbols_of(StatePart part) const {
    std::vector<std::string> out;
    auto keys = [&out](const auto& map) {
        out.reserve(map.size());
        for (const auto& [symbol, value] : map) out.push_back(symbol);
    };
    if (part == StatePart::Prices) keys(prices);
    if (part == StatePart::Books) keys(market.books());
    if (part == StatePart::Tapes) keys(market.tapes());
    return out;
}

// Null means that the symbol has no entry or that the part isn't kept per symbol; rewrite uses
// this to skip marked symbols that are gone.
JsonText AppState::write_entry(StatePart part, const std::string& symbol) const {
    std::string out;
    if (part == StatePart::Prices) {
        auto it = prices.find(symbol);
        if (it == prices.end()) return nullptr;
        // The qualified name is needed: inside a member function, plain write_json would find
        // AppState's own member and hide the free overloads.
        tallyvox::write_json(out, it->second);
    } else if (part == StatePart::Books) {
        auto it = market.books().find(symbol);
        if (it == market.books().end()) return nullptr;
        write_book_json(out, it->second);
    } else if (part == StatePart::Tapes) {
        auto it = market.tapes().find(symbol);
        if (it == market.tapes().end()) return nullptr;
        write_tape_json(out, it->second);
    } else {
        return nullptr;
    }
    return std::make_shared<const std::string>(std::move(out));
}

void AppState::write_json(std::string& out) const {
    out.push_back('{');
    // Parts are written in the numeric order of StatePart, so reordering the enum reorders the
    // JSON.
    for (size_t p = 0; p < kStatePartCount; ++p) {
        const auto part = static_cast<StatePart>(p);
        if (p) out.push_back(',');
        write_json_string(out, state_part_key(part));
        out.push_back(':');
        if (!is_per_symbol(part)) {
            // Dereferencing is valid because the branch has excluded the per-symbol parts, for
            // which write_part returns null.
            out.append(*write_part(part));
        } else if (part == StatePart::Prices) {
            out.push_back('{');
            bool first = true;
            for (const auto& [symbol, quote] : prices) {
                if (!first) out.push_back(',');
                first = false;
                write_json_string(out, symbol);
                out.push_back(':');
                tallyvox::write_json(out, quote);
            }
            out.push_back('}');
        } else if (part == StatePart::Books) {
            market.write_books_json(out);
        } else {
            market.write_tapes_json(out);
        }
    }
    out.push_back('}');
}

// Marks a part as a whole. For a per-symbol part this makes rewrite render every symbol, whatever
// the symbol marks say.
void AppState::mark_changed(StatePart part) { changed_.set(static_cast<size_t>(part)); }

// Repeated marks collapse: ten updates of one symbol between two calls of take_update give one
// entry with the latest values.
void AppState::mark_changed(StatePart part, const std::string& symbol) {
    changed_symbols_[static_cast<size_t>(part)].insert(symbol);
}

// Compares the state with text_, the text as of the last update, so it has to run before that text
// is brought up to date. The marks are only read here; take_update clears them.
PartChange AppState::rewrite(StatePart part) {
    const auto p = static_cast<size_t>(part);
    PartChange change;
    change.part = part;
    if (!is_per_symbol(part)) {
        change.text = write_part(part);
        return change;
    }
    // Everything is rendered when there is no earlier text to build on or when the part was marked
    // as a whole.
    const bool every = text_.empty() || changed_.test(p);
    const auto& marked = changed_symbols_[p];
    // Symbols came or went when the count differs or a marked symbol is new (or gone): the page
    // then gets the full list, in the order the whole text writes them.
    bool new_symbols = every || symbols_count(part) != text_.entry_count(part);
    for (const auto& symbol : marked) {
        if (new_symbols) break;
        // Catches what the count misses: if one symbol goes and another comes, the count stays
        // equal, but the new symbol has no earlier entry.
        if (text_.entry(part, symbol) == nullptr) new_symbols = true;
    }
    if (!new_symbols) {
        for (const auto& symbol : marked) {
            if (JsonText text = write_entry(part, symbol)) change.entries.push_back({symbol, std::move(text)});
        }
        return change;
    }
    change.new_symbols = true;
    // The list names all symbols, while entries hold only those that need new text. If AAPL and
    // MSFT are known and NVDA arrives alone, the list has three names and the entries have just
    // NVDA.
    change.symbols = symbols_of(part);
    for (const auto& symbol : change.symbols) {
        if (every || marked.count(symbol) > 0 || text_.entry(part, symbol) == nullptr) {
            change.entries.push_back({symbol, write_entry(part, symbol)});
        }
    }
    return change;
}

StateUpdate AppState::take_update() {
    StateUpdate update;
    // Read before text_ is updated below; it is true on the first call, when every part is
    // rendered whether marked or not.
    update.whole = text_.empty();
    for (size_t p = 0; p < kStatePartCount; ++p) {
        const auto part = static_cast<StatePart>(p);
        if (!update.whole && !changed_.test(p) && changed_symbols_[p].empty()) continue;
        PartChange change = rewrite(part);
        // A whole update already carries an entry for each symbol, so the separate symbol list
        // would add nothing.
        if (update.whole && is_per_symbol(part)) {
            change.new_symbols = false;
            change.symbols.clear();
        }
        update.changes.push_back(std::move(change));
    }
    // Comes after the loop because rewrite needs the earlier text to tell new symbols from known
    // ones.
    text_.apply(update);
    // Both kinds of mark are cleared together; one left behind would send the same content again
    // with the next update.
    changed_.reset();
    for (auto& marked : changed_symbols_) marked.clear();
    return update;
}

std::string AppState::to_json() const {
    // A rough size so that the text is built without reallocation in the common case.
    std::string out;
    // Books and tapes aren't counted in this guess, so a state that holds many of them may still
    // grow the string while it is written.
    out.reserve(256 + accounts.size() * 160 + positions.size() * 400 + orders.size() * 700 + instruments.size() * 500 +
                prices.size() * 120 + short_locate_requests.size() * 250);
    write_json(out);
    return out;
}

}  // namespace tallyvox
