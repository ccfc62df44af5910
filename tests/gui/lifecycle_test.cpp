// The broker session: connect, disconnect, refresh, switch_account and event forwarding, with a
// scripted broker session (a scripted handle and a channel the test feeds).
#include <date/date.h>

#include <atomic>

#include "gui/lifecycle.hpp"
#include "tests/gui/gui_fixture.hpp"

namespace tallyvox::gui::testing {
namespace {

using namespace std::chrono;

// Stands in for a broker's stream: start() hands over the receiver whose sending end the test
// holds, so the session sees just what the test sends. The receiver is moved out, which makes each
// streamer good for one successful start.
class ScriptedStreamer : public BrokerStreamer {
public:
    ScriptedStreamer(Receiver<BrokerEvent> events, std::shared_ptr<std::atomic<bool>> started, bool fail)
        : events_(std::move(events)), started_(std::move(started)), fail_(fail) {}
    Result<EventStream> start() override {
        *started_ = true;
        if (fail_) return Error::websocket("stream refused");
        // The events come from the test's sender, so the stream's thread has nothing to do and its
        // body returns at once. It stays joinable even so: whoever takes the stream must join or
        // detach it, or destroying it ends the process.
        return EventStream{std::move(events_), std::thread([] {})};
    }

private:
    Receiver<BrokerEvent> events_;
    // Shared with the fixture because the streamer itself is moved into the session, where the
    // test can no longer reach it.
    std::shared_ptr<std::atomic<bool>> started_;
    bool fail_;
};

// Keeps a short text for each batch of orders in place of a database. The lock is there because
// batches can arrive from the forwarding task while the test thread reads them.
class RecordingLogger : public OrderRecorder {
public:
    void log_orders(const std::string& account_id, const std::vector<Order>& orders) override {
        std::lock_guard lock(mutex);
        // Two orders for A1 give "A1:2"; a call with an empty list adds no entry.
        if (!orders.empty()) logged.push_back(account_id + ":" + std::to_string(orders.size()));
    }
    void shutdown() override { shut_down = true; }
    bool finish_within(std::chrono::milliseconds) override {
        // Answers at once that everything was finished, so ending a session never waits here. It
        // sets the same flag as shutdown(), so a test need not know which of the two was called.
        shut_down = true;
        return true;
    }
    std::vector<std::string> batches() {
        std::lock_guard lock(mutex);
        return logged;
    }
    std::atomic<bool> shut_down{false};

private:
    std::mutex mutex;
    std::vector<std::string> logged;
};

// A working AAPL order without a version. The id is what tells one order from another in these
// tests.
Order order(std::string id) {
    Order o;
    o.orderId = std::move(id);
    o.instrument = "AAPL";
    o.status = OrderStatus::Working;
    return o;
}

// Wires the services to scripted parts, so that connect runs against a broker, a stream and a
// logger the test controls. The test keeps the sending end of one channel in events, and connect
// moves the other end into the streamer. A test that connects twice must therefore install a new
// channel in between.
class LifecycleTest : public CommandFixture {
protected:
    LifecycleTest() {
        // The names of a structured binding are local to the constructor, so both ends are moved
        // into members that live as long as the fixture.
        auto [tx, rx] = Channel<BrokerEvent>::make();
        events = std::move(tx);
        receiver = std::move(rx);
        // A1 and A2 count as paper accounts and LIVE does not; the switch_account cases rest on
        // that difference. A1 is the account every connect here starts with.
        session_state.accounts = {account("A1", true), account("A2", true), account("LIVE", false)};
        session_state.current_account = session_state.accounts[0];
        session_state.instruments = {instrument("1", "AAPL")};

        // The forwarding task looks for its end once per event_wait, so a short wait lets
        // disconnect and the fixture's teardown finish quickly.
        ctx->services.event_wait = milliseconds(20);
        // A fixed clock lets a test write out to the millisecond the order history window that a
        // refresh asks for.
        ctx->services.now = [] {
            return system_clock::time_point(date::sys_days{date::year{2025} / 7 / 15} + hours(14));
        };  // 10:00 in New York
        // The lambda reads the fixture's members when connect runs, not when it is made. A test
        // can therefore still set connect_error, stream_fails or broker->orders after the
        // constructor, as long as it does so before connecting.
        ctx->services.connect_broker = [this](const Config&) -> Result<BrokerSession> {
            if (connect_error) return *connect_error;
            return BrokerSession{session_state, broker,
                                 std::make_unique<ScriptedStreamer>(std::move(receiver), stream_started, stream_fails)};
        };
        ctx->services.start_order_logger =
            [this](const std::filesystem::path& path, Host&) -> std::variant<std::shared_ptr<OrderRecorder>, std::string> {
            // The path is noted before the failure is returned, so it is known even when the
            // logger is made to fail.
            logger_path = path;
            if (logger_error) return *logger_error;
            return std::shared_ptr<OrderRecorder>(logger);
        };
    }
    ~LifecycleTest() override {
        (void)call("disconnect");  // ends the session: no reconnect once its stream ends
        events.reset();            // ends a forwarding task still running
    }

    // Nothing is loaded by the constructor, which leaves a test free to call connect with no
    // configuration at all.
    void load_config(bool allow_live = false) {
        Config c;
        c.broker.base_url = "https://dx.example";
        c.account.allow_live = allow_live;
        ctx->state->config.set(c);
    }
    // Loads the configuration afresh with live accounts off, then gives back connect's own answer
    // for the test to judge.
    Answer connect_session() {
        load_config();
        return call("connect");
    }
    // Sends an event and waits until the page has received `expected` events in all.
    void feed(BrokerEvent event, size_t expected) {
        // ASSERT_TRUE needs a void function and returns from feed alone; the calling test carries
        // on after a failure here.
        ASSERT_TRUE(events.send(std::move(event)));
        // The count covers everything since the last host.clear(), so successive feeds pass rising
        // numbers: after the four events of a connect, the first quote is waited for with 5.
        ASSERT_TRUE(host.wait_for_count(expected)) << "events so far: " << host.events().size();
    }
    bool poll_receiver_gone() {
        // The sender learns that its receiver was destroyed, which is how a test sees that the
        // forwarding task has let go of the stream without looking into the task.
        return poll_until([&] { return !events.receiver_alive(); });
    }
    // A quote with just a bid; the other fields stay unset, so applying it should touch nothing
    // else of the symbol.
    static events::PriceUpdate price(const char* symbol, double bid) {
        PriceQuote q;
        q.symbol = symbol;
        q.bid = bid;
        return {q};
    }

    AppState session_state;
    Sender<BrokerEvent> events;
    // Filled until connect moves it into a ScriptedStreamer. From then on it is empty, and a
    // second connect needs a new one.
    Receiver<BrokerEvent> receiver;
    std::shared_ptr<std::atomic<bool>> stream_started = std::make_shared<std::atomic<bool>>(false);
    bool stream_fails = false;
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    std::optional<Error> connect_error;
    std::optional<std::string> logger_error;
    std::filesystem::path logger_path;
};

// The answer is an error, and the state reads as it did before the call, with no event for the
// page.
TEST_F(LifecycleTest, ConnectWithoutConfigurationChangesNothing) {
    Answer a = call("connect");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "No config loaded. Press Escape to configure.");
    EXPECT_EQ(call("get_state").text, R"({"connected":false,"account":null,"state":null})");
    EXPECT_TRUE(host.events().empty());
}

TEST_F(LifecycleTest, ConnectFailureChangesNothing) {
    // The guard's error comes from the broker connection, before there is a session to store. The
    // page hears of it from the answer alone, not from an event.
    connect_error = Error::live_account_guard("LIVE", false);
    Answer a = connect_session();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text,
              "Connection failed: live account guard: account LIVE is not a paper account (paperMoney=Some(false)). "
              "Set allow_live = true to trade on live accounts.");
    EXPECT_EQ(call("get_state").text, R"({"connected":false,"account":null,"state":null})");
    EXPECT_TRUE(host.events().empty());
}

// Pins the order of a whole connect: the status, the state as the broker gave it, the state after
// the refresh, then the link's health. A page that applies the events as they come ends with the
// newest state.
TEST_F(LifecycleTest, ConnectAnnouncesStoresRefreshesAndForwards) {
    // Set before connecting because the refresh runs inside connect. The two orders then show up
    // in the third event and in the logger's one batch, "A1:2".
    broker->orders = std::vector<Order>{order("1"), order("2")};
    EXPECT_EQ(connect_session().text, "null");

    auto emitted = host.events();
    // Exactly four events are there when the call returns, so nothing of the refresh is left to
    // run later and the next event can be counted as the fifth.
    ASSERT_EQ(emitted.size(), 4u);
    EXPECT_EQ(emitted[0].event, "connection-status");
    EXPECT_EQ(emitted[0].payload, R"({"connected":true,"account":"A1","status":"Connected"})");
    EXPECT_EQ(emitted[1].event, "state-update");
    // This is the session's state untouched, without the two orders; those come with the refresh
    // in the next event.
    EXPECT_EQ(emitted[1].payload, "{\"state\":" + session_state.to_json() + "}");
    EXPECT_EQ(emitted[2].event, "state-update");  // the refresh's, with the orders read
    EXPECT_NE(emitted[2].payload.find("\"orderId\":\"2\""), std::string::npos);
    EXPECT_EQ(emitted[3].event, "link-health");
    EXPECT_EQ(emitted[3].payload, R"({"state":"connected","attempt":0,"last_data":null,"reason":""})");

    EXPECT_EQ(logger_path, home.dir() / ".config/tallyvox/orders.db");
    EXPECT_EQ(logger->batches(), std::vector<std::string>{"A1:2"});
    // 2025-07-15 00:00 in New York (EDT) is 04:00 UTC.
    const int64_t from = duration_cast<milliseconds>((date::sys_days{date::year{2025} / 7 / 15} + hours(4)).time_since_epoch()).count();
    // The fixture's clock stands at 14:00 UTC, ten hours after New York's midnight at 04:00 UTC,
    // and the window ends there: 36,000,000 ms after it starts.
    const int64_t to = from + 10 * 3'600'000;
    // The list is compared whole, so it also fixes the order of the reads: positions, then orders,
    // then the history.
    EXPECT_EQ(broker->calls(), (std::vector<std::string>{"get_positions", "get_orders",
                                                         "request_order_history " + std::to_string(from) + " " +
                                                             std::to_string(to)}));
    EXPECT_TRUE(ctx->state->connected.get());
    EXPECT_NE(call("get_state").text.find(R"({"connected":true,"account":"A1","state":{)"), std::string::npos);

    // The stream's events reach the state and the page.
    feed(price("AAPL", 189.5), 5);
    EXPECT_EQ(host.events()[4].event, "state-update");
    EXPECT_NE(host.events()[4].payload.find("\"bid\":189.5"), std::string::npos);
}

// Sends one event of each kind and compares the names of what the page gets. Events that change
// nothing the page shows must emit nothing, which is why a marker is needed to tell that they were
// handled.
TEST_F(LifecycleTest, ForwardingEmitsWhatEachEventCallsFor) {
    ASSERT_EQ(connect_session().text, "null");
    host.clear();

    ShortLocateRequest request;
    request.id = "L1";
    request.symbol = "GME";
    request.requestedQuantity = 100;
    request.destination = "LOC1";
    request.createdAt = "2025-07-15T14:00:00Z";

    struct Case {
        BrokerEvent event;
        std::vector<std::string> emitted;
    };
    // The cases share one session and their order matters. A2's orders arrive while A1 is still
    // current, so they come before the switch to A2, and the last link event finds the link
    // already back.
    std::vector<Case> cases;
    cases.push_back({events::Heartbeat{}, {}});
    cases.push_back({events::ShortLocateDestinations{{"LOC1", "LOC2"}}, {"short-locate-destinations"}});
    cases.push_back({events::ShortLocateUpdate{request}, {"short-locate-update", "state-update"}});
    cases.push_back({events::Orders{"A1", {order("7")}}, {"state-update"}});
    cases.push_back({events::Orders{"A2", {order("8")}}, {}});  // another account: logged, not shown
    cases.push_back({events::DefaultRoutes{}, {}});
    cases.push_back({events::AccountSwitched{"A2"}, {"state-update"}});
    cases.push_back({events::OrderRejection{"", "ZZZZ", "no such symbol"}, {"order-rejected"}});
    cases.push_back({events::BrokerLink{false, "IB connection lost (1100)"}, {"link-health"}});
    // Back: positions and orders read again, then the page told.
    cases.push_back({events::BrokerLink{true, "IB connection restored, data kept (1102)"}, {"state-update", "link-health"}});
    cases.push_back({events::BrokerLink{true, "IB connection restored, data kept (1102)"}, {}});  // was not down

    for (auto& c : cases) {
        host.clear();
        // Taken now because the event is moved away on the next line, and the description is still
        // wanted if the comparison fails.
        const std::string described = describe_event(c.event);
        ASSERT_TRUE(events.send(std::move(c.event)));
        // A quote behind each event shows when the event has been handled.
        feed(price("MARK", 1), c.emitted.size() + 1);
        auto names = host.names();
        // Takes off the marker quote's own state-update. For the short locate update, feed waits
        // for 3 events and 2 names are left to compare.
        names.pop_back();
        EXPECT_EQ(names, c.emitted) << described;
    }
    // Both order events were logged, each under its own account, though A2's was never shown. The
    // refresh after the link came back adds no batch, as the broker has no orders to give.
    EXPECT_EQ(logger->batches(), (std::vector<std::string>{"A1:1", "A2:1"}));
    auto destinations = ctx->state->app_state.get()->short_locate_destinations;
    EXPECT_EQ(destinations, (std::vector<std::string>{"LOC1", "LOC2"}));
    EXPECT_EQ(call("get_short_locate_destinations").text, R"(["LOC1","LOC2"])");
}

// A quote carries when its price last changed by the program's clock; sizes alone, or the
// broker's own timestamp, do not make it younger.
TEST_F(LifecycleTest, AQuoteIsStampedWhenItsPriceChanges) {
    // Atomic because the test sets it while the forwarding task may be reading the clock.
    std::atomic<int64_t> now_ms{1'752'588'000'000};
    ctx->services.now = [&] { return system_clock::time_point(milliseconds(now_ms.load())); };
    ASSERT_EQ(connect_session().text, "null");
    host.clear();
    // Reads the state anew on every call. at() throws if the quote has not been stored, so a
    // missing symbol fails the test and does not pass as a stamp of 0.
    auto received = [&] { return ctx->state->app_state.get()->prices.at("AAPL").received_ms; };

    feed(price("AAPL", 189.5), 1);
    EXPECT_EQ(received(), 1'752'588'000'000);
    EXPECT_NE(host.events()[0].payload.find(R"("receivedMs":1752588000000)"), std::string::npos);

    // Four seconds on comes a quote with a size and a broker timestamp but no price. The stamp
    // stays at 1,752,588,000,000 although both clocks have moved.
    now_ms = 1'752'588'004'000;
    PriceQuote sizes;
    sizes.symbol = "AAPL";
    sizes.bid_size = 300;
    sizes.timestamp = 1'752'588'003'999;
    feed(events::PriceUpdate{sizes}, 2);
    EXPECT_EQ(received(), 1'752'588'000'000);

    // At 7.2 seconds a last price arrives without a bid. It counts as a price change, so the stamp
    // moves to the clock's time.
    now_ms = 1'752'588'007'200;
    PriceQuote last;
    last.symbol = "AAPL";
    last.last = 189.6;
    feed(events::PriceUpdate{last}, 3);
    EXPECT_EQ(received(), 1'752'588'007'200);
}

TEST_F(LifecycleTest, ForwardedPayloadsAreTheRecordsAsJson) {
    ASSERT_EQ(connect_session().text, "null");
    host.clear();
    feed(events::ShortLocateDestinations{{"LOC1"}}, 1);
    EXPECT_EQ(host.events()[0].payload, R"(["LOC1"])");
    ShortLocateRequest request;
    request.id = "L9";
    request.symbol = "GME";
    request.requestedQuantity = 5;
    request.destination = "LOC1";
    request.status = ShortLocateStatus::Quoted;
    request.createdAt = "t";
    // One short locate update adds two events, its own and a state-update, so the count waited for
    // goes from 1 to 3.
    feed(events::ShortLocateUpdate{request}, 3);
    EXPECT_EQ(host.events()[1].payload, to_json_text(request));
    // The state can be compared after the fact because feed has waited for both events and nothing
    // else changes the state in between.
    EXPECT_EQ(host.events()[2].payload, "{\"state\":" + ctx->state->app_state.get()->to_json() + "}");
    feed(events::OrderRejection{"42", "AAPL", "Order rejected - reason: read-only"}, 4);
    EXPECT_EQ(host.events()[3].event, "order-rejected");
    EXPECT_EQ(host.events()[3].payload, R"({"order_code":"42","symbol":"AAPL","reason":"Order rejected - reason: read-only"})");
}

// The session's parts go, but the state stays for the page to show: get_state still names A1 and
// gives an object, now with connected false.
TEST_F(LifecycleTest, DisconnectStopsTheSessionAndKeepsTheLastState) {
    ASSERT_EQ(connect_session().text, "null");
    host.clear();
    EXPECT_EQ(call("disconnect").text, "null");
    EXPECT_EQ(host.names(), (std::vector<std::string>{"connection-status", "link-health"}));
    EXPECT_EQ(host.events()[0].payload, R"({"connected":false,"account":null,"status":"Disconnected"})");
    // No event came over the stream in this session, hence the null last_data.
    EXPECT_EQ(host.events()[1].payload,
              R"({"state":"disconnected","attempt":0,"last_data":null,"reason":"Disconnected by the trader"})");
    EXPECT_EQ(broker->calls().back(), "disconnect");
    EXPECT_TRUE(logger->shut_down);
    EXPECT_FALSE(ctx->state->broker.get());
    EXPECT_FALSE(ctx->state->order_logger.get());
    auto state = call_json("get_state");
    EXPECT_EQ(state["connected"], false);
    EXPECT_EQ(state["account"], "A1");
    EXPECT_TRUE(state["state"].is_object());

    // The forwarding task notices within its wait even when the broker sends nothing, and lets
    // go of the stream.
    EXPECT_TRUE(poll_receiver_gone());
    // Sending fails once the receiver is destroyed, so a broker thread still feeding an ended
    // session finds out from its own send.
    EXPECT_FALSE(events.send(events::Heartbeat{}));
}

TEST_F(LifecycleTest, AnOldConnectionsStreamNeverReachesTheNextConnectionsState) {
    // The old forwarding task looks for its end only every event_wait; a quick disconnect and
    // connect falls inside that wait.
    ctx->services.event_wait = seconds(30);
    ASSERT_EQ(connect_session().text, "null");
    // The first channel's sender is kept apart, and a new channel is put in place before the
    // second connect. The first connect has used up the old receiver, and the test needs both
    // streams at once.
    Sender<BrokerEvent> old_events = std::move(events);
    auto [tx, rx] = Channel<BrokerEvent>::make();
    events = std::move(tx);
    receiver = std::move(rx);
    EXPECT_EQ(call("disconnect").text, "null");
    ASSERT_EQ(connect_session().text, "null");
    // Cleared after the second connect has announced itself, so the check for no events below
    // speaks of the old stream alone.
    host.clear();

    (void)old_events.send(price("OLD", 1));
    // The old task lets go of its stream at its next event instead of applying it.
    EXPECT_TRUE(poll_until([&] { return !old_events.receiver_alive(); }));
    EXPECT_TRUE(host.events().empty());
    EXPECT_EQ(ctx->state->app_state.get()->to_json().find("OLD"), std::string::npos);

    // The new connection's stream is forwarded as usual.
    feed(price("NEW", 2), 1);
    EXPECT_NE(host.events()[0].payload.find("NEW"), std::string::npos);
}

// The page gets the same two events whether or not there was a session, so it can settle on
// "Disconnected" from any starting point.
TEST_F(LifecycleTest, DisconnectWhileDisconnectedStillAnnounces) {
    EXPECT_EQ(call("disconnect").text, "null");
    EXPECT_EQ(host.names(), (std::vector<std::string>{"connection-status", "link-health"}));
    EXPECT_EQ(host.events()[0].payload, R"({"connected":false,"account":null,"status":"Disconnected"})");
}

// Shows where the logger stands in the order of a connect. The session is stored and announced
// before it, while the refresh and the stream come after it and are not reached.
TEST_F(LifecycleTest, LoggerFailureLeavesTheSessionAnnouncedButNotForwarding) {
    logger_error = "Failed to spawn order-logger thread: Resource temporarily unavailable";
    Answer a = connect_session();
    EXPECT_EQ(a.text,
              "Failed to start order logger: Failed to spawn order-logger thread: Resource temporarily unavailable");
    EXPECT_EQ(host.names(), (std::vector<std::string>{"connection-status", "state-update"}));
    EXPECT_TRUE(ctx->state->connected.get());
    EXPECT_FALSE(ctx->state->order_logger.get());
    EXPECT_FALSE(*stream_started);
    EXPECT_TRUE(broker->calls().empty());  // no refresh
}

TEST_F(LifecycleTest, NoHomeMeansNoOrderDatabase) {
    unsetenv("HOME");
    Answer a = connect_session();
    EXPECT_EQ(a.text, "Failed to determine DB path: config error: Cannot determine home directory");
    // The path is worked out after the session has been stored, so the answer is an error and yet
    // the session counts as connected.
    EXPECT_TRUE(ctx->state->connected.get());
}

TEST_F(LifecycleTest, AStreamThatCannotStartIsALoss) {
    stream_fails = true;
    // An hour before the first reconnect keeps a retry out of the test, so the event count stays
    // at five.
    ctx->services.reconnect_waits = {hours(1)};
    // Connect still answers "null": the stream's failure is not part of its answer but is reported
    // later as a lost link.
    ASSERT_EQ(connect_session().text, "null");
    EXPECT_TRUE(poll_until([&] { return stream_started->load(); }));
    // Four events belong to the connect itself and the fifth reports the loss. It is polled for
    // because it may arrive after connect has returned.
    EXPECT_TRUE(poll_until([&] { return host.events().size() == 5u; }));
    EXPECT_EQ(host.events()[4].payload,
              R"({"state":"lost","attempt":0,"last_data":null,"reason":"The broker stream could not start: WebSocket error: stream refused"})");
    // A lost link does not end the session; connected stays true while the reconnect is waited
    // for.
    EXPECT_TRUE(ctx->state->connected.get());
}

// --- refresh ---

TEST_F(LifecycleTest, RefreshWhileDisconnectedDoesNothing) {
    EXPECT_EQ(call("refresh").text, "null");
    EXPECT_TRUE(host.events().empty());
}

// An empty list that was really read is an answer: the account holds nothing, so the old position
// and order must go.
TEST_F(LifecycleTest, RefreshAppliesWhatWasReadEvenWhenEmpty) {
    AppState state = session_state;
    state.positions = {position("AAPL", 5)};
    state.orders = {order("1")};
    connect_broker(state);
    // The refresh tests do not run the connect command, so the logger is put in place by hand.
    ctx->state->order_logger.set(logger);

    EXPECT_EQ(call("refresh").text, "null");
    auto now = ctx->state->app_state.get();
    EXPECT_TRUE(now->positions.empty());
    EXPECT_TRUE(now->orders.empty());
    EXPECT_EQ(host.names(), std::vector<std::string>{"state-update"});
    EXPECT_TRUE(logger->batches().empty());  // an empty list is not logged
}

// Unlike an empty list, a list the broker does not provide says nothing about the account, so what
// the state already holds is kept.
TEST_F(LifecycleTest, RefreshKeepsTheListsTheBrokerDoesNotProvide) {
    AppState state = session_state;
    state.positions = {position("AAPL", 5)};
    state.orders = {order("1")};
    connect_broker(state);
    ctx->state->order_logger.set(logger);
    broker->provides_lists = false;

    EXPECT_EQ(call("refresh").text, "null");
    auto now = ctx->state->app_state.get();
    ASSERT_EQ(now->positions.size(), 1u);
    EXPECT_EQ(now->positions[0].quantity, 5);
    ASSERT_EQ(now->orders.size(), 1u);
    EXPECT_EQ(host.names(), std::vector<std::string>{"state-update"});
    for (const auto& c : broker->calls()) EXPECT_TRUE(c.rfind("request_order_history", 0) == 0) << c;
}

// A failed read of the positions must neither empty them nor stop the orders from being read and
// logged.
TEST_F(LifecycleTest, RefreshGoesOnAfterAFailedRead) {
    AppState state = session_state;
    state.positions = {position("AAPL", 5)};
    connect_broker(state);
    ctx->state->order_logger.set(logger);
    broker->positions = Error::http("HTTP 503 from /positions: busy");
    Position held = position("", 3, "P1");
    held.symbol.reset();
    // The fixture's instruments map id "1" to AAPL, which is where the missing symbol is looked
    // up.
    held.positionKey->instrumentId = "1";
    broker->orders = std::vector<Order>{order("5")};

    EXPECT_EQ(call("refresh").text, "null");
    auto now = ctx->state->app_state.get();
    ASSERT_EQ(now->positions.size(), 1u);  // kept: the read failed
    ASSERT_EQ(now->orders.size(), 1u);
    // Looked at before the second refresh, which reads the same order again.
    EXPECT_EQ(logger->batches(), std::vector<std::string>{"A1:1"});

    broker->positions = std::vector<Position>{held};
    EXPECT_EQ(call("refresh").text, "null");
    now = ctx->state->app_state.get();
    ASSERT_EQ(now->positions.size(), 1u);
    EXPECT_EQ(now->positions[0].symbol, "AAPL");  // filled from the instrument id
}

// The window runs from the latest midnight on New York's calendar to now, both in milliseconds
// since the epoch.
TEST(OrderHistoryWindow, StartsAtMidnightInNewYork) {
    struct Case {
        date::sys_seconds now;
        date::sys_seconds from;
        const char* zone;
    };
    auto utc = [](int y, unsigned m, unsigned d, int h, int min = 0) {
        return date::sys_seconds{date::sys_days{date::year{y} / m / d} + hours(h) + minutes(min)};
    };
    // What counts is the offset that held at midnight, not the one at the time of asking. On
    // 2024-03-10 at 12:00 UTC New York is already on EDT, but its day began under EST, so the
    // window starts at 05:00 UTC and not at 04:00.
    const Case cases[] = {
        {utc(2025, 7, 15, 14), utc(2025, 7, 15, 4), "America/New_York"},       // summer: EDT
        {utc(2025, 1, 15, 15), utc(2025, 1, 15, 5), "America/New_York"},       // winter: EST
        {utc(2025, 7, 16, 3, 30), utc(2025, 7, 15, 4), "America/New_York"},    // 23:30 the day before in New York
        {utc(2024, 3, 10, 12), utc(2024, 3, 10, 5), "America/New_York"},       // spring-forward day: midnight was EST
        {utc(2024, 3, 11, 12), utc(2024, 3, 11, 4), "America/New_York"},       // the day after: EDT
        {utc(2024, 11, 3, 12), utc(2024, 11, 3, 4), "America/New_York"},       // fall-back day: midnight was EDT
        {utc(2024, 11, 3, 4, 30), utc(2024, 11, 3, 4), "America/New_York"},    // 00:30 EDT, before the repeat
        {utc(2024, 11, 3, 5, 30), utc(2024, 11, 3, 4), "America/New_York"},    // 01:30 EDT
        {utc(2024, 11, 3, 6, 30), utc(2024, 11, 3, 4), "America/New_York"},    // 01:30 EST, the repeated hour
        // Zones whose midnight is skipped or repeated fall back to 18 hours.
        {utc(2018, 11, 4, 12), utc(2018, 11, 4, 12) - hours(18), "America/Sao_Paulo"},
        {utc(2024, 11, 3, 12), utc(2024, 11, 3, 12) - hours(18), "America/Havana"},
    };
    // For the zones that fall back, the start is plain subtraction: 2018-11-04 12:00 UTC less 18
    // hours is 2018-11-03 18:00 UTC, with no midnight involved.
    for (const auto& c : cases) {
        auto [from, to] = order_history_window(system_clock::time_point(c.now), c.zone);
        EXPECT_EQ(to, duration_cast<milliseconds>(c.now.time_since_epoch()).count()) << date::format("%F %T", c.now);
        EXPECT_EQ(from, duration_cast<milliseconds>(c.from.time_since_epoch()).count())
            << c.zone << " " << date::format("%F %T", c.now);
    }
}

// --- switch_account ---

TEST_F(LifecycleTest, SwitchAccountFollowsTheLiveAccountRule) {
    struct Case {
        bool allow_live;
        const char* target;
        bool reaches_broker;
    };
    const Case cases[] = {
        {false, "A2", true},
        {false, "LIVE", false},
        {false, "NOPE", false},
        {true, "LIVE", true},
        {true, "NOPE", true},  // the broker decides
    };
    for (const auto& c : cases) {
        // Put back for every case, so each one starts from A1 and not from the account the case
        // before switched to.
        connect_broker(session_state);
        load_config(c.allow_live);
        host.clear();
        // The scripted broker keeps its calls across the cases, so each case looks only at what
        // was added after this point.
        const size_t calls_before = broker->calls().size();
        Answer a = call("switch_account", {{"accountId", c.target}});
        if (c.reaches_broker) {
            EXPECT_EQ(a.text, "null") << c.target;
            // The first new call is the switch itself; the refresh's reads come behind it, when
            // the broker already answers for the new account.
            EXPECT_EQ(broker->calls()[calls_before], std::string("switch_account ") + c.target);
            auto emitted = host.events();
            ASSERT_GE(emitted.size(), 2u);
            EXPECT_EQ(emitted[0].payload,
                      std::string(R"({"connected":true,"account":")") + c.target + R"(","status":"Connected"})");
            EXPECT_EQ(emitted[1].event, "state-update");  // the refresh
        } else {
            EXPECT_FALSE(a.ok);
            EXPECT_EQ(a.text, std::string("Blocked: ") + c.target +
                                  " is a live account (enable Allow Live Accounts in config)");
            EXPECT_EQ(broker->calls().size(), calls_before) << c.target;
            EXPECT_TRUE(host.events().empty());
        }
    }
}

// A1's orders must not be shown under A2, not even for the time the refresh takes.
TEST_F(LifecycleTest, ASwitchedAccountIsCurrentInTheStateBeforeTheRefresh) {
    AppState state = session_state;
    // A1 holds order 1 and the broker will offer 2 and 3, so each event's list shows whether it
    // comes from before or after the refresh.
    state.orders = {order("1")};
    connect_broker(state);
    ctx->state->order_logger.set(logger);
    load_config();
    broker->orders = std::vector<Order>{order("2"), order("3")};

    EXPECT_EQ(call("switch_account", {{"accountId", "A2"}}).text, "null");
    auto emitted = host.events();
    ASSERT_EQ(emitted.size(), 3u);
    EXPECT_EQ(emitted[0].event, "connection-status");
    EXPECT_EQ(emitted[1].event, "state-update");  // the switch itself, A1's orders gone
    auto switched = Json::parse(emitted[1].payload)["state"];
    EXPECT_EQ(switched["current_account"]["id"], "A2");
    EXPECT_TRUE(switched["orders"].empty());
    EXPECT_EQ(emitted[2].event, "state-update");  // the refresh, with A2's orders
    EXPECT_EQ(Json::parse(emitted[2].payload)["state"]["orders"].size(), 2u);
    // The refresh files the orders under the account they belong to.
    EXPECT_EQ(logger->batches(), std::vector<std::string>{"A2:2"});
}

TEST_F(LifecycleTest, SwitchAccountRefusals) {
    // A state alone is not a connection: with accounts known but no broker set, the switch is
    // refused.
    ctx->state->app_state.set(session_state);
    Answer a = call("switch_account", {{"accountId", "A2"}});
    EXPECT_EQ(a.text, "Not connected");

    connect_broker(session_state);
    // When the broker refuses, the page is sent no event, so it goes on showing the account it
    // had.
    broker->switch_answer = Error::http("HTTP 403 from /switch: no");
    a = call("switch_account", {{"accountId", "A2"}});
    EXPECT_EQ(a.text, "Switch failed: HTTP error: HTTP 403 from /switch: no");
    EXPECT_TRUE(host.events().empty());
}

}  // namespace
}  // namespace tallyvox::gui::testing
