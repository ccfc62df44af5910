/*
 * Checks how AppState folds broker events into what the page shows. Small builders make records
 * with just the members a test needs; the tests feed them to apply and look at the state, at its
 * JSON text or at apply's result, which is true when the page has something to redraw. Order
 * matters: lists that arrive before any account is current wait in pending buffers, and positions
 * take a missing symbol from the instruments already known. The last two tests pair up: one runs
 * in a child process with debug on, the other checks the lines it wrote.
 */
#include "core/state.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "child_process.hpp"

namespace tallyvox {
namespace {

Account account(const std::string& id) {
    Account a;
    a.id = id;
    a.paperMoney = true;
    return a;
}

events::Accounts accounts_event(std::optional<std::string> current, const std::vector<std::string>& ids) {
    events::Accounts e;
    if (current) e.current_account = account(*current);
    for (const auto& id : ids) e.available_accounts.push_back(account(id));
    return e;
}

// The order id is derived from the code (C2 gives C2-id), so a test can match by either and tell
// which one hit. The status is the page's word and its case counts: "REJECTED" gives a rejected
// order, "rejected" does not.
Order order(const std::string& code, const std::string& instrument, const std::string& status) {
    Order o;
    o.orderCode = code;
    o.orderId = code + "-id";
    o.instrument = instrument;
    o.status = from_page_word<OrderStatus>(status);
    return o;
}

// Without a symbol the position has only its instrument id to go by, and the state has to look the
// symbol up among the instruments.
Position position(const std::string& instrument_id, std::optional<std::string> symbol = std::nullopt) {
    Position p;
    p.positionKey = PositionKey{instrument_id, "PC-" + instrument_id};
    p.quantity = 100;
    p.symbol = std::move(symbol);
    return p;
}

Instrument instrument(std::optional<std::string> id, std::optional<std::string> symbol) {
    Instrument i;
    i.id = std::move(id);
    i.symbol = std::move(symbol);
    return i;
}

AccountMetrics metrics_with_equity(double equity) {
    AccountMetrics m;
    m.equity = equity;
    return m;
}

std::vector<std::optional<std::string>> symbols(const std::vector<Position>& positions) {
    std::vector<std::optional<std::string>> out;
    for (const auto& p : positions) out.push_back(p.symbol);
    return out;
}

std::vector<std::optional<std::string>> codes(const std::vector<Order>& orders) {
    std::vector<std::optional<std::string>> out;
    for (const auto& o : orders) out.push_back(o.orderCode);
    return out;
}

// A state with accounts A and B, A current, one order and one position of A.
AppState state_on_a() {
    AppState s;
    // Must come first: with A current, the two lists below are shown at once instead of buffered.
    s.apply(accounts_event("A", {"A", "B"}));
    s.apply(events::Orders{"A", {order("O1", "AAPL", "WORKING")}});
    s.apply(events::Positions{"A", {position("1", "AAPL")}});
    return s;
}

// All twelve keys are written from the start: an absent record as null, an empty list as [], an
// empty map as {}, so a reader need not test for a missing key.
TEST(SessionState, NewStateSerialisesWithTenKeys) {
    EXPECT_EQ(AppState{}.to_json(),
              R"({"current_account":null,"accounts":[],"metrics":null,"positions":[],"orders":[],"instruments":[],"prices":{},"connected":false,"status":"Disconnected","short_locate_requests":[],"books":{},"tapes":{}})");
}

TEST(SessionState, FilledStateSerialisesOnlyItsPageMembers) {
    AppState s;
    s.apply(accounts_event("A", {"A"}));
    s.apply(events::AccountMetrics{"A", metrics_with_equity(1000)});
    s.apply(events::PriceUpdate{PriceQuote{"AAPL", 1.5, std::nullopt, std::nullopt, 7, std::nullopt}});
    // Destinations and settings are kept in the state but have no key in the text below, which
    // this test pins along with the values.
    s.apply(events::ShortLocateDestinations{{"LOC"}});
    s.apply(events::UserSettings{{{"k", "v"}}});
    s.connected = true;
    s.status = "Connected";
    std::string json = s.to_json();
    EXPECT_EQ(json,
              R"({"current_account":{"id":"A","accountCode":null,"paperMoney":true,"cashType":null,"tradeAssetTypes":null,"currency":null},)"
              R"("accounts":[{"id":"A","accountCode":null,"paperMoney":true,"cashType":null,"tradeAssetTypes":null,"currency":null}],)"
              R"("metrics":{"availableFunds":null,"openPl":null,"equity":1000.0,"initialMargin":null,"maintenanceMargin":null,"netLiquidation":null,"cashWithoutLoan":null,"stockBuyingPower":null,"settledFunds":null,"dayClosedPl":null,"dayNetPl":null,"dayOpenPl":null},)"
              R"("positions":[],"orders":[],"instruments":[],)"
              R"("prices":{"AAPL":{"symbol":"AAPL","bid":1.5,"ask":null,"last":null,"timestamp":7,"volume":null,"bidSize":null,"askSize":null,"lastSize":null,"delayed":null,"receivedMs":null}},)"
              R"("connected":true,"status":"Connected","short_locate_requests":[],"books":{},"tapes":{}})");
    std::string appended = "prefix";
    // write_json appends to the string it is given; it must not clear what is there.
    s.write_json(appended);
    EXPECT_EQ(appended, "prefix" + json);
}

TEST(SessionState, AccountsEventChangesCurrentAccount) {
    AppState s = state_on_a();
    s.apply(events::AccountMetrics{"A", metrics_with_equity(1)});
    // A is current, so this is only stored; the change to B below shows it without a new metrics
    // event.
    s.apply(events::AccountMetrics{"B", metrics_with_equity(2)});

    // Same current account: lists and metrics stay.
    EXPECT_TRUE(s.apply(accounts_event("A", {"A", "B", "C"})));
    EXPECT_EQ(s.accounts.size(), 3u);
    EXPECT_EQ(s.orders.size(), 1u);
    EXPECT_EQ(s.positions.size(), 1u);
    EXPECT_EQ(s.metrics, metrics_with_equity(1));

    // Another account: its cached metrics, empty lists.
    EXPECT_TRUE(s.apply(accounts_event("B", {"A", "B"})));
    EXPECT_EQ(s.current_account_id(), "B");
    EXPECT_EQ(s.metrics, metrics_with_equity(2));
    EXPECT_TRUE(s.orders.empty());
    EXPECT_TRUE(s.positions.empty());

    // No current account at all.
    EXPECT_TRUE(s.apply(accounts_event(std::nullopt, {"A", "B"})));
    EXPECT_EQ(s.current_account_id(), std::nullopt);
    EXPECT_EQ(s.metrics, std::nullopt);
}

TEST(SessionState, ListsForNoCurrentAccountAreBufferedUntilItBecomesCurrent) {
    AppState s;
    s.apply(events::Instruments{{instrument("1", "AAPL"), instrument("2", "MSFT")}});
    // False, because the page shows nothing new yet: with no current account the list goes to the
    // buffer under A.
    EXPECT_FALSE(s.apply(events::Positions{"A", {position("2"), position("9"), position("1", "KEEP")}}));
    EXPECT_FALSE(s.apply(events::Orders{"A", {order("O1", "AAPL", "WORKING")}}));
    EXPECT_FALSE(s.apply(events::Orders{"A", {order("O2", "AAPL", "WORKING")}}));  // replaces the buffer
    EXPECT_FALSE(s.apply(events::Positions{"B", {position("1")}}));
    EXPECT_TRUE(s.positions.empty());

    // A becomes current: its buffered lists are applied and the whole buffer is emptied, B's part
    // included.
    EXPECT_TRUE(s.apply(accounts_event("A", {"A", "B"})));
    // Id 2 is found as MSFT, id 9 is unknown and stays without a symbol, and id 1 keeps the KEEP
    // it came with although the instruments would say AAPL.
    EXPECT_EQ(symbols(s.positions), (std::vector<std::optional<std::string>>{"MSFT", std::nullopt, "KEEP"}));
    EXPECT_EQ(codes(s.orders), (std::vector<std::optional<std::string>>{"O2"}));
    EXPECT_TRUE(s.pending_positions.empty());  // B's buffer is gone too
    EXPECT_TRUE(s.pending_orders.empty());

    // B's positions were dropped with the buffer: switching to B shows nothing.
    EXPECT_TRUE(s.apply(accounts_event("B", {"A", "B"})));
    EXPECT_TRUE(s.positions.empty());
}

TEST(SessionState, BufferedListsOfAnotherAccountAreDropped) {
    AppState s;
    s.apply(events::Positions{"A", {position("1")}});
    EXPECT_TRUE(s.apply(accounts_event("B", {"A", "B"})));
    EXPECT_TRUE(s.positions.empty());
    EXPECT_TRUE(s.pending_positions.empty());
    // Going back to A does not bring its list back: it went when B became current, and A needs a
    // new Positions event.
    s.apply(accounts_event("A", {"A", "B"}));
    EXPECT_TRUE(s.positions.empty());
}

// An empty account id counts as the current account. A list for another account is refused and not
// buffered either, since buffering is for the time when no account is current.
TEST(SessionState, ListsAreAppliedOnlyForTheCurrentAccount) {
    struct Case {
        const char* name;
        const char* account_id;
        bool applied;
    };
    const Case cases[] = {{"current account", "A", true}, {"empty id", "", true}, {"other account", "B", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppState s = state_on_a();
        s.apply(events::Instruments{{instrument("5", "TSLA")}});
        // An applied list replaces the old one as a whole, so two orders are left and not three; a
        // refused one leaves the single order of state_on_a.
        EXPECT_EQ(s.apply(events::Orders{c.account_id, {order("N1", "X", "WORKING"), order("N2", "X", "FILLED")}}),
                  c.applied);
        EXPECT_EQ(s.orders.size(), c.applied ? 2u : 1u);
        EXPECT_EQ(s.apply(events::Positions{c.account_id, {position("5")}}), c.applied);
        EXPECT_EQ(symbols(s.positions),
                  (std::vector<std::optional<std::string>>{c.applied ? "TSLA" : "AAPL"}));  // filled on apply
        EXPECT_TRUE(s.pending_orders.empty());
    }
}

TEST(SessionState, EmptyAccountIdListsApplyEvenWithoutCurrentAccount) {
    AppState s;
    // With no id there is no account such a list could wait for, so it is shown directly and not
    // buffered.
    EXPECT_TRUE(s.apply(events::Orders{"", {order("O1", "AAPL", "WORKING")}}));
    EXPECT_EQ(s.orders.size(), 1u);
    EXPECT_TRUE(s.pending_orders.empty());
}

TEST(SessionState, MetricsAreCachedPerAccountAndShownForTheCurrentOne) {
    AppState s = state_on_a();
    EXPECT_TRUE(s.apply(events::AccountMetrics{"A", metrics_with_equity(100)}));
    // B is not current: its metrics go to the cache and the page has nothing to redraw, hence
    // false.
    EXPECT_FALSE(s.apply(events::AccountMetrics{"B", metrics_with_equity(200)}));
    EXPECT_EQ(s.metrics, metrics_with_equity(100));

    // The switch shows B's cached 200 at once but clears the lists, because those of A do not
    // belong to B.
    EXPECT_TRUE(s.apply(events::AccountSwitched{"B"}));
    EXPECT_EQ(s.metrics, metrics_with_equity(200));
    EXPECT_TRUE(s.orders.empty());
    EXPECT_TRUE(s.positions.empty());

    EXPECT_TRUE(s.apply(events::AccountSwitched{"A"}));
    EXPECT_EQ(s.metrics, metrics_with_equity(100));

    // Metrics without an account id are shown but not cached.
    EXPECT_TRUE(s.apply(events::AccountMetrics{"", metrics_with_equity(300)}));
    EXPECT_EQ(s.metrics, metrics_with_equity(300));
    EXPECT_EQ(s.metrics_cache.at("A"), metrics_with_equity(100));
    EXPECT_EQ(s.metrics_cache.count(""), 0u);
}

TEST(SessionState, MetricsBeforeAnyAccountAreShownAndCached) {
    AppState s;
    // Unlike the lists, metrics are not held back while no account is current: they are shown at
    // once and also cached under their id.
    EXPECT_TRUE(s.apply(events::AccountMetrics{"A", metrics_with_equity(5)}));
    EXPECT_EQ(s.metrics, metrics_with_equity(5));
    s.apply(accounts_event("B", {"A", "B"}));
    // B has no cached metrics, so A's 5 must go rather than be shown under the wrong account.
    EXPECT_EQ(s.metrics, std::nullopt);
    s.apply(events::AccountSwitched{"A"});
    EXPECT_EQ(s.metrics, metrics_with_equity(5));
}

TEST(SessionState, SwitchToTheSameAccountKeepsListsAndReloadsCachedMetrics) {
    AppState s = state_on_a();
    s.apply(events::AccountMetrics{"", metrics_with_equity(1)});  // shown, never cached
    EXPECT_TRUE(s.apply(events::AccountSwitched{"A"}));
    EXPECT_EQ(s.orders.size(), 1u);
    EXPECT_EQ(s.positions.size(), 1u);
    // The switch reads the cache even for the same account. Nothing is cached for A, so the
    // uncached value on display is dropped, while the lists stay.
    EXPECT_EQ(s.metrics, std::nullopt);
}

TEST(SessionState, SwitchToAnUnknownAccountChangesNothing) {
    AppState s = state_on_a();
    s.apply(events::AccountMetrics{"A", metrics_with_equity(1)});
    const std::string before = s.to_json();
    // Z is not in the accounts list, so there is no record to switch to. Comparing the whole text
    // also catches a half-done switch.
    EXPECT_FALSE(s.apply(events::AccountSwitched{"Z"}));
    EXPECT_EQ(s.to_json(), before);
}

// The symbol is the key, and a missing symbol counts as one key too. Step by step: 20 takes the
// place of 2 (MSFT), 4 is added at the end, 30 takes the place of 3 (no symbol), and 21 takes the
// place of 20, which leaves 1, 21, 30, 4.
TEST(SessionState, InstrumentsAreKeptOncePerSymbolInPlace) {
    AppState s;
    EXPECT_TRUE(s.apply(events::Instruments{{instrument("1", "AAPL"), instrument("2", "MSFT"),
                                              instrument("3", std::nullopt)}}));
    EXPECT_TRUE(s.apply(events::Instruments{{instrument("20", "MSFT"), instrument("4", "TSLA"),
                                              instrument("30", std::nullopt), instrument("21", "MSFT")}}));
    std::vector<std::optional<std::string>> ids;
    for (const auto& i : s.instruments) ids.push_back(i.id);
    EXPECT_EQ(ids, (std::vector<std::optional<std::string>>{"1", "21", "30", "4"}));
}

TEST(SessionState, PriceUpdatesMergePresentMembers) {
    AppState s;
    EXPECT_TRUE(s.apply(events::PriceUpdate{PriceQuote{"AAPL", 10.0, std::nullopt, std::nullopt, 1, 500}}));
    EXPECT_TRUE(s.apply(events::PriceUpdate{PriceQuote{"AAPL", std::nullopt, 10.5, std::nullopt, 2, std::nullopt}}));
    EXPECT_TRUE(s.apply(events::PriceUpdate{PriceQuote{"MSFT", std::nullopt, std::nullopt, 300.0, std::nullopt,
                                                       std::nullopt}}));
    EXPECT_EQ(s.prices.at("AAPL"), (PriceQuote{"AAPL", 10.0, 10.5, std::nullopt, 2, 500}));
    EXPECT_EQ(s.prices.at("MSFT"), (PriceQuote{"MSFT", std::nullopt, std::nullopt, 300.0, std::nullopt, std::nullopt}));
    // A side the broker says is gone (no bid after the close) is blanked, price and size.
    PriceQuote no_bid{"AAPL"};
    // An absent bid in an update means no news, so a bid that is gone needs a flag of its own. The
    // timestamp is absent too and stays at 2.
    no_bid.clears_bid = true;
    EXPECT_TRUE(s.apply(events::PriceUpdate{no_bid}));
    EXPECT_EQ(s.prices.at("AAPL"), (PriceQuote{"AAPL", std::nullopt, 10.5, std::nullopt, 2, 500}));
}

TEST(SessionState, ShortLocateUpdatesReplaceByIdInPlace) {
    auto request = [](const std::string& id, ShortLocateStatus status) {
        ShortLocateRequest r;
        r.id = id;
        r.symbol = "GME";
        r.status = status;
        return r;
    };
    AppState s;
    EXPECT_TRUE(s.apply(events::ShortLocateUpdate{request("L1", ShortLocateStatus::Pending)}));
    EXPECT_TRUE(s.apply(events::ShortLocateUpdate{request("L2", ShortLocateStatus::Pending)}));
    // Same id as the first request, so it replaces that record whole, quote included, and keeps
    // first place ahead of L2.
    auto quoted = request("L1", ShortLocateStatus::Quoted);
    quoted.quote = ShortLocateQuote{100, 0.01, 1.0, "later"};
    EXPECT_TRUE(s.apply(events::ShortLocateUpdate{quoted}));
    ASSERT_EQ(s.short_locate_requests.size(), 2u);
    EXPECT_EQ(s.short_locate_requests[0], quoted);
    EXPECT_EQ(s.short_locate_requests[1].id, "L2");
}

// A server that keeps inventing symbols or locate ids must not grow the state without end;
// known keys keep updating once the limit is reached.
TEST(SessionState, NewKeysBeyondTheLimitsAreDroppedAndKnownOnesStillUpdate) {
    AppState s;
    for (size_t i = 0; i < AppState::kMaxQuotes; ++i) {
        s.apply(events::PriceUpdate{PriceQuote{"S" + std::to_string(i), 1.0, {}, {}, {}, {}}});
    }
    EXPECT_FALSE(s.apply(events::PriceUpdate{PriceQuote{"NEW", 1.0, {}, {}, {}, {}}}));
    EXPECT_EQ(s.prices.size(), AppState::kMaxQuotes);
    EXPECT_TRUE(s.apply(events::PriceUpdate{PriceQuote{"S0", 2.0, {}, {}, {}, {}}}));
    EXPECT_EQ(s.prices.at("S0").bid, 2.0);

    events::Instruments many;
    // The <= makes one instrument more than the limit, all in one event, so the limit must hold
    // inside a batch and not just between events.
    for (size_t i = 0; i <= AppState::kMaxInstruments; ++i) many.instruments.push_back(instrument(std::to_string(i), "S" + std::to_string(i)));
    s.apply(std::move(many));
    EXPECT_EQ(s.instruments.size(), AppState::kMaxInstruments);
    auto renamed = instrument("0", "S0");
    renamed.description = "known";
    s.apply(events::Instruments{{renamed}});
    EXPECT_EQ(s.instruments.front().description, "known");

    for (size_t i = 0; i < AppState::kMaxShortLocateRequests; ++i) {
        ShortLocateRequest r;
        r.id = "L" + std::to_string(i);
        s.apply(events::ShortLocateUpdate{r});
    }
    ShortLocateRequest extra;
    extra.id = "EXTRA";
    EXPECT_FALSE(s.apply(events::ShortLocateUpdate{extra}));
    EXPECT_EQ(s.short_locate_requests.size(), AppState::kMaxShortLocateRequests);
}

// The first text of a rejection is tried as order code and as order id and marks the order
// whatever its status; the symbol marks only orders whose status is Rejected. C4 has the
// lower-case word and so is not marked by symbol, and empty texts match nothing here.
TEST(SessionState, OrderRejectionMarksMatchingOrders) {
    struct Case {
        const char* name;
        events::OrderRejection rejection;
        std::vector<bool> marked;  // per order of the list below
    };
    const Case cases[] = {
        {"by order code", {"C1", "", "no funds"}, {true, false, false, false}},
        {"by order id", {"C2-id", "", "no funds"}, {false, true, false, false}},
        {"by symbol, rejected only", {"", "XYZ", "halted"}, {false, false, true, false}},
        {"code and symbol together", {"C1", "XYZ", "both"}, {true, false, true, false}},
        {"nothing matches", {"nope", "ABC", "x"}, {false, false, false, false}},
        {"empty code and symbol", {"", "", "x"}, {false, false, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppState s = state_on_a();
        s.apply(events::Orders{"A",
                               {order("C1", "AAPL", "WORKING"), order("C2", "XYZ", "WORKING"),
                                order("C3", "XYZ", "REJECTED"), order("C4", "XYZ", "rejected")}});
        const bool any = std::find(c.marked.begin(), c.marked.end(), true) != c.marked.end();
        EXPECT_EQ(s.apply(events::OrderRejection{c.rejection}), any);
        for (size_t i = 0; i < c.marked.size(); ++i) {
            EXPECT_EQ(s.orders[i].rejectReason, c.marked[i] ? std::optional(c.rejection.reason) : std::nullopt) << i;
        }
    }
}

// A rejection that names only a symbol belongs to the newest rejected order of it; orders that
// already carry their own reason keep it.
TEST(SessionState, RejectionBySymbolKeepsOlderReasons) {
    AppState s = state_on_a();
    s.apply(events::Orders{"A", {order("C1", "XYZ", "REJECTED"), order("C2", "XYZ", "REJECTED")}});
    // Neither order has a reason yet, so both take this one.
    EXPECT_TRUE(s.apply(events::OrderRejection{"", "XYZ", "halted"}));
    EXPECT_EQ(s.orders[0].rejectReason, "halted");
    EXPECT_EQ(s.orders[1].rejectReason, "halted");

    s.orders.push_back(order("C3", "XYZ", "REJECTED"));
    // An empty reason counts as none, so C3 is still open to a rejection by symbol while the first
    // two keep theirs.
    s.orders.back().rejectReason = "";
    EXPECT_TRUE(s.apply(events::OrderRejection{"", "XYZ", "no shares to borrow"}));
    EXPECT_EQ(s.orders[0].rejectReason, "halted");
    EXPECT_EQ(s.orders[1].rejectReason, "halted");
    EXPECT_EQ(s.orders[2].rejectReason, "no shares to borrow");

    EXPECT_FALSE(s.apply(events::OrderRejection{"", "XYZ", "late"}));  // nobody left without a reason
    // Naming the order by code replaces even a reason that is already there, here "halted".
    EXPECT_TRUE(s.apply(events::OrderRejection{"C1", "", "by code"}));  // a code still names its order
    EXPECT_EQ(s.orders[0].rejectReason, "by code");
}

TEST(SessionState, SettingsRoutesAndDestinationsAreStoredWithoutRedraw) {
    AppState s;
    EXPECT_FALSE(s.has_user_route());
    // The route is set for ABC, but has_user_route asks about the current account and so stays
    // false until ABC becomes current.
    EXPECT_FALSE(s.apply(events::UserSettings{{{"DEFAULT_ORDER_ROUTE_ABC STOCK", "SMART"}}, {"ABC"}}));
    EXPECT_FALSE(s.has_user_route());
    s.apply(accounts_event("ABC", {"ABC"}));
    EXPECT_TRUE(s.has_user_route());
    // These settings replace the earlier ones. The key is prefix, account, space, type: with the
    // account "ABC " that gives two spaces, so it belongs to that account and not to the current
    // ABC. Names are not trimmed before they are compared.
    EXPECT_FALSE(s.apply(events::UserSettings{{{"DEFAULT_ORDER_ROUTE_ABC  STOCK", "SMART"}}, {"ABC "}}));
    EXPECT_FALSE(s.has_user_route());

    EXPECT_FALSE(s.apply(events::DefaultRoutes{{{"ABC", {{"STOCK", "ARCA"}}}}}));
    EXPECT_EQ(s.default_routes.at("ABC").at("STOCK"), "ARCA");
    EXPECT_FALSE(s.apply(events::ShortLocateDestinations{{"LOCA", "LOCB"}}));
    EXPECT_EQ(s.short_locate_destinations, (std::vector<std::string>{"LOCA", "LOCB"}));
}

TEST(SessionState, DepthAndTradesAreKeptAndHeartbeatsIgnored) {
    AppState s = state_on_a();
    const std::string before = s.to_json();
    EXPECT_FALSE(s.apply(events::Heartbeat{}));
    EXPECT_EQ(s.to_json(), before);
    EXPECT_TRUE(s.apply(events::DepthUpdate{"AAPL", {DepthLevel{1.0, 100, {{"ARCA", 100}}}}, {}}));
    EXPECT_TRUE(s.apply(events::Trade{"AAPL", 1.0, 10, 0, "ARCA"}));
    EXPECT_EQ(s.market.books().at("AAPL").bids.at(0).venues.at(0).first, "ARCA");
    EXPECT_EQ(s.market.tapes().at("AAPL").at(0).size, 10);
}

TEST(SessionState, CurrentAccountQueries) {
    AppState s;
    // While no account is current, an id such as X passes; once A is current, only A itself, in
    // the same case, or an empty id does.
    EXPECT_TRUE(s.is_current_account("X"));  // no account current
    s.apply(accounts_event("A", {"A"}));
    EXPECT_TRUE(s.is_current_account("A"));
    EXPECT_TRUE(s.is_current_account(""));
    EXPECT_FALSE(s.is_current_account("a"));
    EXPECT_EQ(s.current_account_id(), "A");
}

// In the child (debug on): one event of every kind that writes a line.
TEST(StateDebugChild, DISABLED_Lines) {
    // The DISABLED_ prefix keeps this out of a normal run, and the check skips it if disabled
    // tests are run by hand outside the child.
    if (!testing::in_child()) GTEST_SKIP();
    AppState s;
    Instrument easy = instrument("2", "MSFT");
    easy.additionalFields = std::map<std::string, std::string>{{"VISION_EASY_TO_BORROW", "true"}};
    s.apply(events::Instruments{{easy, instrument("9", std::nullopt)}});
    // Nothing is current yet, so this list and the orders below are buffered without a line; their
    // lines come when A becomes current.
    s.apply(events::Positions{"A", {position("2")}});
    s.apply(events::Orders{"A", {order("O1", "MSFT", "WORKING")}});
    // Matches although it names B, since no account is current; it also fills the cache, which is
    // why the switch to B later reports metrics_cached=true.
    s.apply(events::AccountMetrics{"B", metrics_with_equity(2)});
    s.apply(accounts_event("A", {"A", "B"}));
    AccountMetrics m;
    m.equity = 1000;
    m.stockBuyingPower = 4000.5;
    s.apply(events::AccountMetrics{"A", m});
    // Unknown account: two lines are written and A stays current, as the old=Some("A") of the next
    // switch shows.
    s.apply(events::AccountSwitched{"Q"});
    s.apply(events::AccountSwitched{"B"});
    s.apply(events::PriceUpdate{PriceQuote{"AAPL", 1.25, std::nullopt, 2.0, std::nullopt, std::nullopt}});
    s.apply(events::ShortLocateDestinations{{"LOCA", "LOCB"}});
    ShortLocateRequest r;
    r.id = "L1";
    r.symbol = "GME";
    r.status = ShortLocateStatus::Quoted;
    s.apply(events::ShortLocateUpdate{r});
    s.apply(events::OrderRejection{"C1", "GME", "no shares"});
    s.apply(events::DefaultRoutes{{{"B", {{"STOCK", "ARCA"}}}}});
    s.apply(events::UserSettings{{{"a", "1"}, {"b", "2"}}});
    s.apply(events::Heartbeat{});
    s.apply(accounts_event(std::nullopt, {}));
}

TEST(SessionState, DebugLinesWhenDebugIsOn) {
    // Debug is turned on through TALLYVOX_DEBUG, and the disabled test is named in full so that
    // the child runs just that one.
    auto child = testing::run_self("StateDebugChild.DISABLED_Lines", {{"TALLYVOX_DEBUG", std::string("1")}});
    ASSERT_EQ(child.exit_code, 0) << child.out << child.err;
    // The lines stand in the order of the child's events, so the two must change together.
    // Optionals read Some(...) or None, and whole doubles keep their .0, as in 1000.0.
    const char* expected[] = {
        R"([state] INSTRUMENT sym=Some("MSFT") additionalFields=Some({"VISION_EASY_TO_BORROW": "true"}))",
        R"([state] INSTRUMENT sym=None additionalFields=None)",
        R"([state] ACCOUNT_METRICS accountId="B" current=None matches=true)",
        R"([state] Metrics values: equity=Some(2.0) bp=None openPl=None dayRpl=None)",
        R"([state] ACCOUNTS: old_current=None new_current=Some("A") available=2)",
        R"([state] Account changed — metrics_cached=false)",
        R"([state] Applying 1 buffered positions for account A)",
        R"([state] Applying 1 buffered orders for account A)",
        R"([state] ACCOUNT_METRICS accountId="A" current=Some("A") matches=true)",
        R"([state] Metrics values: equity=Some(1000.0) bp=Some(4000.5) openPl=None dayRpl=None)",
        R"([state] ACCOUNT_SWITCHED: old=Some("A") new=Q)",
        R"([state] ACCOUNT_SWITCHED: account Q not found in accounts list)",
        R"([state] ACCOUNT_SWITCHED: old=Some("A") new=B)",
        R"([state] Switched to account B, same=false, metrics_cached=true)",
        R"([state] PRICE_UPDATE symbol=AAPL bid=Some(1.25) ask=None last=Some(2.0))",
        R"([state] SHORT_LOCATE_DESTINATIONS: ["LOCA", "LOCB"])",
        R"([state] SHORT_LOCATE_UPDATE: id=L1 symbol=GME status=Quoted)",
        R"([state] ORDER_REJECTION: code=C1 symbol=GME reason=no shares)",
        R"([state] DEFAULT_ROUTES: {"B": {"STOCK": "ARCA"}})",
        R"([state] USER_SETTINGS: 2 keys)",
        R"([state] ACCOUNTS: old_current=Some("B") new_current=None available=0)",
        R"([state] Account changed — metrics_cached=false)",
    };
    std::istringstream lines(child.err);
    std::string line;
    size_t i = 0;
    while (std::getline(lines, line)) {
        // ASSERT, not EXPECT: it ends the test before expected is read past its end.
        ASSERT_LT(i, std::size(expected)) << "extra line: " << line;
        EXPECT_EQ(line, expected[i]) << "line " << i;
        ++i;
    }
    // Catches missing lines at the end, which the loop cannot see.
    EXPECT_EQ(i, std::size(expected));
    // getline also accepts a last line without a line break, so that break is checked here.
    EXPECT_TRUE(child.err.ends_with("\n"));
}

}  // namespace
}  // namespace tallyvox
