// What an applied event rewrites of the page's form of the state: only the parts it changed,
// and of prices, books and tapes only the symbol's entry. Put together, the parts always read
// as the whole text written from the members.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/state.hpp"

namespace tallyvox {
namespace {

// Leaves every member but the id as Account's default, so tests compare accounts by id alone.
Account account(const std::string& id) {
    Account a;
    a.id = id;
    return a;
}

// An absent current leaves current_account unset, which is different from naming an account with
// an empty id. The current account is not added to ids, so a caller that wants it listed names it
// twice, as in accounts("A", {"A", "B"}).
events::Accounts accounts(std::optional<std::string> current, const std::vector<std::string>& ids) {
    events::Accounts e;
    if (current) e.current_account = account(*current);
    for (const auto& id : ids) e.available_accounts.push_back(account(id));
    return e;
}

// The orderId is derived from the code, "X1" giving "X1-id", so that the two identifiers never
// coincide and a lookup by the wrong one would not match.
Order order(const std::string& code, const std::string& instrument, OrderStatus status = OrderStatus::Working) {
    Order o;
    o.orderCode = code;
    o.orderId = code + "-id";
    o.instrument = instrument;
    o.status = status;
    return o;
}

// The ask follows the bid by 0.01, so a single number makes one quote differ from another. The
// remaining members stay unset.
events::PriceUpdate quote(const std::string& symbol, double bid) {
    PriceQuote q;
    q.symbol = symbol;
    q.bid = bid;
    q.ask = bid + 0.01;
    return events::PriceUpdate{q};
}

// One level on each side: the bid has a venue breakdown and the ask an empty one, so both forms of
// a level get written.
events::DepthUpdate depth(const std::string& symbol, double price) {
    events::DepthUpdate e;
    e.symbol = symbol;
    e.bids = {DepthLevel{price, 100, {{"ARCA", 100}}}};
    e.asks = {DepthLevel{price + 0.01, 200, {}}};
    return e;
}

// Everything but symbol and price is constant, the time included, so the texts do not depend on
// the clock.
events::Trade trade(const std::string& symbol, double price) { return events::Trade{symbol, price, 100, 1700000000000, "NSDQ"}; }

// A session with 300 orders and 20 quoted symbols, its parts taken once.
AppState busy_state() {
    AppState s;
    s.apply(accounts("A", {"A", "B"}));
    std::vector<Order> orders;
    // i % 20 spreads the orders evenly, 15 to each of SYM0 to SYM19, the same symbols that are
    // quoted below with bids 10 to 29.
    for (int i = 0; i < 300; ++i) orders.push_back(order("O" + std::to_string(i), "SYM" + std::to_string(i % 20)));
    s.apply(events::Orders{"A", std::move(orders)});
    for (int i = 0; i < 20; ++i) s.apply(quote("SYM" + std::to_string(i), 10 + i));
    // Only SYM1 gets a book and a tape. Later steps rely on this: depth for SYM1 changes a known
    // entry, while depth for SYM2 adds a new one.
    s.apply(depth("SYM1", 11));
    s.apply(trade("SYM1", 11));
    (void)s.take_update();
    return s;
}

// Keeps the order of update.changes, so comparing the result also checks the order in which parts
// are sent.
std::vector<std::string> part_keys(const StateUpdate& update) {
    std::vector<std::string> out;
    for (const auto& c : update.changes) out.emplace_back(state_part_key(c.part));
    return out;
}

TEST(StateUpdate, AQuoteRewritesOnlyItsSymbolsEntry) {
    AppState s = busy_state();
    // Held across the event so that the texts after it can be compared with the ones before it.
    const StateText before = s.text();
    ASSERT_TRUE(s.apply(quote("SYM7", 99.5)));
    const StateUpdate update = s.take_update();
    EXPECT_FALSE(update.whole);
    ASSERT_EQ(part_keys(update), std::vector<std::string>{"prices"});
    const PartChange& change = update.changes[0];
    // SYM7 was quoted in busy_state, so its entry replaces one the page already has and no symbol
    // is announced as new.
    EXPECT_FALSE(change.new_symbols);
    ASSERT_EQ(change.entries.size(), 1u);
    EXPECT_EQ(change.entries[0].symbol, "SYM7");
    EXPECT_NE(change.entries[0].text->find("\"bid\":99.5"), std::string::npos) << *change.entries[0].text;
    // The bound holds for one quote's text but not for a text of all 20 quotes, so it fails if the
    // whole map is sent as an entry.
    EXPECT_LT(change.entries[0].text->size(), 400u);
    // Every other text is the very one held before: nothing else was written again.
    for (size_t p = 0; p < kStatePartCount; ++p) {
        const auto part = static_cast<StatePart>(p);
        // Parts kept per symbol are left out because prices did change; an untouched entry of that
        // part is checked on its own below.
        if (!is_per_symbol(part)) EXPECT_EQ(s.text().part(part), before.part(part)) << state_part_key(part);
    }
    EXPECT_EQ(*s.text().entry(StatePart::Prices, "SYM8"), *before.entry(StatePart::Prices, "SYM8"));
    // Compares addresses, not contents: SYM8's text must be the same object, not an equal one
    // written anew.
    EXPECT_EQ(s.text().entry(StatePart::Prices, "SYM8")->get(), before.entry(StatePart::Prices, "SYM8")->get());
    EXPECT_EQ(s.text().to_json(), s.to_json());
}

// Each event's update names exactly the parts it changed; the parts put together (in the state
// and in a page's copy fed only the updates) equal the whole text after every step.
TEST(StateUpdate, EventsRewriteOnlyThePartsTheyChange) {
    // One event and what its update must hold. The lists left out in a table row are empty, and
    // new_symbols is then false.
    struct Step {
        std::string name;
        std::function<bool(AppState&)> apply;
        std::vector<std::string> parts;
        std::set<std::string> entries;  // symbols of the per-symbol part's entries sent
        bool new_symbols = false;
    };
    // The steps run in this order on one state and build on each other: the rejection of X1 needs
    // the order from the first step, and the accounts step returns to A after the switch to B.
    // Account A is current at the start, so orders for B must yield no part at all.
    const std::vector<Step> steps = {
        {"orders", [](AppState& s) { return s.apply(events::Orders{"A", {order("X1", "SYM3")}}); }, {"orders"}},
        {"orders of another account", [](AppState& s) { return s.apply(events::Orders{"B", {order("Y", "Q")}}); }, {}},
        {"positions", [](AppState& s) {
             Position p;
             p.symbol = "SYM3";
             p.quantity = 5;
             return s.apply(events::Positions{"A", {p}});
         }, {"positions"}},
        {"metrics", [](AppState& s) {
             AccountMetrics m;
             m.equity = 1000;
             return s.apply(events::AccountMetrics{"A", m});
         }, {"metrics"}},
        {"a known quote", [](AppState& s) { return s.apply(quote("SYM3", 50)); }, {"prices"}, {"SYM3"}},
        {"a new symbol's quote", [](AppState& s) { return s.apply(quote("NEW", 5)); }, {"prices"}, {"NEW"}, true},
        {"a book", [](AppState& s) { return s.apply(depth("SYM1", 12)); }, {"books"}, {"SYM1"}},
        {"a new book", [](AppState& s) { return s.apply(depth("SYM2", 12)); }, {"books"}, {"SYM2"}, true},
        {"a print", [](AppState& s) { return s.apply(trade("SYM1", 12)); }, {"tapes"}, {"SYM1"}},
        {"a rejection", [](AppState& s) { return s.apply(events::OrderRejection{"X1", "", "no"}); }, {"orders"}},
        {"instruments", [](AppState& s) {
             Instrument i;
             i.symbol = "SYM3";
             return s.apply(events::Instruments{{i}});
         }, {"instruments"}},
        {"a locate", [](AppState& s) {
             ShortLocateRequest r;
             r.id = "L1";
             r.symbol = "SYM3";
             return s.apply(events::ShortLocateUpdate{r});
         }, {"short_locate_requests"}},
        {"a switch", [](AppState& s) { return s.apply(events::AccountSwitched{"B"}); },
         {"current_account", "metrics", "positions", "orders"}},
        {"accounts", [](AppState& s) { return s.apply(accounts("A", {"A"})); },
         {"current_account", "accounts", "metrics", "positions", "orders"}},
    };
    AppState s = busy_state();
    StateText page;
    // The page's copy starts from one whole state and from then on sees nothing but updates, so a
    // part missing from an update shows up as a difference below.
    ASSERT_TRUE(page.apply(s.text().whole()));
    for (const auto& step : steps) {
        // The returned flag is not looked at; the list of parts shows whether the event changed
        // something.
        step.apply(s);
        const StateUpdate update = s.take_update();
        EXPECT_EQ(part_keys(update), step.parts) << step.name;
        for (const auto& change : update.changes) {
            if (!is_per_symbol(change.part)) continue;
            // A set makes the order of the entries irrelevant.
            std::set<std::string> sent;
            for (const auto& e : change.entries) sent.insert(e.symbol);
            EXPECT_EQ(sent, step.entries) << step.name;
            EXPECT_EQ(change.new_symbols, step.new_symbols) << step.name;
        }
        // Stops the test at a refused update, since the page would lag behind in all later steps
        // and bury the first failure.
        ASSERT_TRUE(page.apply(update)) << step.name;
        EXPECT_EQ(s.text().to_json(), s.to_json()) << step.name;
        EXPECT_EQ(page.to_json(), s.to_json()) << step.name;
    }
}

// Sequences that add symbols (the quote map regrows and reorders), evict books and tapes, and
// bundle several events into one update: the parts put together still read as the whole text.
TEST(StateUpdate, PartsPutTogetherEqualTheWholeTextForEverySequence) {
    struct Sequence {
        std::string name;
        std::function<void(AppState&, const std::function<void()>&)> run;  // calls `take` when it takes
    };
    const std::vector<Sequence> sequences = {
        {"symbols added one by one", [](AppState& s, const std::function<void()>& take) {
             // Each quote brings a new symbol and is taken alone, so 200 updates in a row each add
             // an entry.
             for (int i = 0; i < 200; ++i) {
                 s.apply(quote("S" + std::to_string(i), i));
                 take();
             }
         }},
        {"many events in one update", [](AppState& s, const std::function<void()>& take) {
             // T0 to T19 are quoted twice and T20 to T29 once before the take: T0 gets 0 and then
             // 30, and the update must carry the later quote.
             for (int i = 0; i < 50; ++i) s.apply(quote("T" + std::to_string(i % 30), i));
             s.apply(events::Orders{"A", {order("Z", "T1")}});
             take();
         }},
        {"books and tapes evicted", [](AppState& s, const std::function<void()>& take) {
             for (int i = 0; i < 3 * static_cast<int>(MarketBooks::kMaxSymbols); ++i) {
                 // Books cycle through 11 symbols and tapes through 13. As 7 and 13 share no
                 // factor, the trades reach all 13 in a scattered order: D0, D7, D1, D8.
                 s.apply(depth("D" + std::to_string(i % 11), i));
                 s.apply(trade("D" + std::to_string((i * 7) % 13), i));
                 // Taking on odd rounds bundles two rounds into one update, so an entry can be
                 // added and dropped between takes. The take after the loop collects a last even
                 // round.
                 if (i % 2) take();
             }
             take();
         }},
        {"a state whose members were set directly", [](AppState& s, const std::function<void()>& take) {
             s.status = "Reconnecting";
             // The assignment above bypasses apply, so the changed part has to be named here for
             // the next update to include it.
             s.mark_changed(StatePart::Status);
             take();
         }},
    };
    for (const auto& sequence : sequences) {
        AppState s = busy_state();
        StateText page;
        ASSERT_TRUE(page.apply(s.text().whole()));
        // A failed ASSERT inside the lambda leaves just the lambda, so the sequence runs on and
        // may report further failures.
        sequence.run(s, [&] {
            ASSERT_TRUE(page.apply(s.take_update())) << sequence.name;
            EXPECT_EQ(s.text().to_json(), s.to_json()) << sequence.name;
            EXPECT_EQ(page.to_json(), s.to_json()) << sequence.name;
        });
    }
}

TEST(StateUpdate, AFreshStateGivesEveryPartAndACopyCarriesItsParts) {
    AppState s;
    // Set directly without mark_changed: the first take gives the whole state, so nothing needs to
    // be marked.
    s.connected = true;
    s.status = "Connected";
    const StateUpdate first = s.take_update();
    EXPECT_TRUE(first.whole);
    EXPECT_EQ(first.changes.size(), kStatePartCount);
    EXPECT_EQ(s.text().to_json(), s.to_json());
    // With no event in between, a second take has nothing to send.
    EXPECT_TRUE(s.take_update().changes.empty());
    // The copy is made after the first take and inherits the texts, so its next update is prices
    // alone and not a whole state again.
    AppState copy = s;
    copy.apply(quote("AAPL", 1));
    EXPECT_EQ(part_keys(copy.take_update()), std::vector<std::string>{"prices"});
}

TEST(StateText, RefusesUpdatesThatDoNotFollow) {
    AppState s = busy_state();
    s.apply(quote("SYM1", 3));
    const StateUpdate delta = s.take_update();
    StateText empty;
    EXPECT_FALSE(empty.apply(delta));  // no whole state yet
    StateText page;
    ASSERT_TRUE(page.apply(s.text().whole()));
    StateUpdate unknown = delta;
    // SYM1 was already quoted, so the update has new_symbols false. Renaming its entry makes it
    // claim that a symbol the page lacks is known, which the page must refuse.
    unknown.changes[0].entries[0].symbol = "NEVER-SENT";
    const std::string before = page.to_json();
    EXPECT_FALSE(page.apply(unknown));
    // A refused update leaves the page's text exactly as it was, with no part of it applied.
    EXPECT_EQ(page.to_json(), before);
}

}  // namespace
}  // namespace tallyvox
