// The diagnostic lines of commands and the session, with debug logging on (this test runs with
// TALLYVOX_DEBUG set) and the lines that are written whatever the switch says.
#include <fstream>

#include "gui/app.hpp"
#include "gui/gui_debug.hpp"
#include "gui/lifecycle.hpp"
#include "tests/gui/gui_fixture.hpp"

namespace tallyvox::gui::testing {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Expected texts are compared whole wherever possible, so a changed word, an extra line or a
// different order of steps in a command fails the test.
class DiagnosticsTest : public CommandFixture {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so a missing switch shows up
        // as this one message and not as a string of mismatched logs.
        ASSERT_TRUE(gui_debug_enabled()) << "run with TALLYVOX_DEBUG set";
        AppState state;
        // The expected lines rest on these values: A1 is current, AAPL is the one local
        // instrument, and the position in it is long 10.
        state.accounts = {account("A1", true), account("A2", true)};
        state.current_account = state.accounts[0];
        state.instruments = {instrument("111", "AAPL")};
        state.positions = {position("AAPL", 10)};
        connect_broker(state);
    }
    // Returns just what was written to standard error while `work` ran. Calls can't be nested,
    // since googletest allows one capture of a stream at a time.
    std::string lines_of(const std::function<void()>& work) {
        CaptureStderr();
        work();
        return GetCapturedStderr();
    }
};

TEST_F(DiagnosticsTest, PlaceOrderLines) {
    // The symbol is logged as typed, in lower case, yet it still resolves to instrument 111.
    // Selling 10 against the long 10 gives CLOSING.
    Json args = {{"symbol", "aapl"}, {"side", "SELL"}, {"orderType", "LIMIT"}, {"quantity", 10},
                 {"price", 189.5},   {"tif", "DAY"}};
    EXPECT_EQ(lines_of([&] { (void)call("place_order", args); }),
              "[order] place_order: symbol=aapl side=SELL type=LIMIT qty=10 price=Some(189.5) stop=None tif=DAY\n"
              "[order] instrument_id=Some(\"111\") position_effect=Some(\"CLOSING\")\n"
              "[order] success: Order placed\n");
    // With the first still working to close the long, a second sale would open a short.
    broker->place_answer = Error::http("rejected");
    // The first order already takes up all 10 held, so 10 - 10 leaves nothing to close and the
    // effect is None. The integer 190 is logged as 190.0.
    args["price"] = 190;
    EXPECT_EQ(lines_of([&] { (void)call("place_order", args); }),
              "[order] place_order: symbol=aapl side=SELL type=LIMIT qty=10 price=Some(190.0) stop=None tif=DAY\n"
              "[order] instrument_id=Some(\"111\") position_effect=None\n"
              "[order] FAILED: HTTP error: rejected\n");
}

TEST_F(DiagnosticsTest, SearchLines) {
    EXPECT_EQ(lines_of([&] { (void)call("search_symbol", {{"query", "aa"}}); }),
              "[search] looking for 'AA' in 1 local instruments\n"
              "[search] found locally: Some(\"AAPL\") additionalFields=None\n");
    // With no local match for ZZ, a failed suggest request isn't the end: the info request is
    // tried next, and its 404 is logged too.
    broker->suggestions = Error::http("down");
    EXPECT_EQ(lines_of([&] { (void)call("search_symbol", {{"query", "zz"}}); }),
              "[search] looking for 'ZZ' in 1 local instruments\n"
              "[search] not found locally, falling back to REST\n"
              "[search] /api/suggest failed: HTTP error: down, trying /api/instruments/info\n"
              "[search] REST get_instrument_info failed: HTTP error: HTTP 404 from /api/instruments/info: not found\n");
}

TEST_F(DiagnosticsTest, SwitchAndRefreshLines) {
    // Both reads fail, to show that a failed get_positions doesn't stop get_orders from being
    // tried, and that the switch still counts as succeeded.
    broker->positions = Error::http("p");
    broker->orders = Error::http("o");
    EXPECT_EQ(lines_of([&] { (void)call("switch_account", {{"accountId", "A2"}}); }),
              "[gui-switch] switch_account called: target=A2\n"
              "[gui-switch] calling handle.switch_account...\n"
              "[gui-switch] switch succeeded\n"
              "[gui-switch] emitting connection-status for account=A2\n"
              "[state] ACCOUNT_SWITCHED: old=Some(\"A1\") new=A2\n"
              "[state] Switched to account A2, same=false, metrics_cached=false\n"
              "[refresh] get_positions failed: HTTP error: p\n"
              "[refresh] get_orders failed: HTTP error: o\n");
}

TEST_F(DiagnosticsTest, ForwardingLines) {
    auto [tx, rx] = Channel<BrokerEvent>::make();
    // Hands over a receiver that the test fills beforehand, so its thread has nothing to do.
    // start() moves the receiver out and is good for one call.
    class Streamer : public BrokerStreamer {
    public:
        explicit Streamer(Receiver<BrokerEvent> r) : r_(std::move(r)) {}
        Result<EventStream> start() override { return EventStream{std::move(r_), std::thread([] {})}; }
        Receiver<BrokerEvent> r_;
    } streamer(std::move(rx));
    PriceQuote quote;
    quote.symbol = "AAPL";
    quote.bid = 1.5;
    tx.send(events::PriceUpdate{quote});
    tx.send(events::Heartbeat{});
    events::Instruments many;
    for (int i = 0; i < 20; ++i) many.instruments.push_back(instrument(std::to_string(i), "SYM" + std::to_string(i)));
    // Taken before the event is moved into the channel below. The 20 instruments push the text
    // past 200 characters, which the check on shortening needs.
    const std::string described = describe_event(many);
    ASSERT_GT(described.size(), 200u);
    tx.send(std::move(many));
    // Closes the sending side, so that forward_events, which runs on this thread, comes to an end
    // after the three queued events and returns.
    tx.reset();
    const std::string lines = lines_of([&] { forward_events(ctx, streamer); });
    EXPECT_NE(lines.find("[gui-ws] event=PriceUpdate({\"symbol\":\"AAPL\",\"bid\":1.5,"), std::string::npos) << lines;
    // An applied event is followed by a state-update line; the heartbeat below changes nothing and
    // logs applied=false.
    EXPECT_NE(lines.find(" applied=true account_before=Some(\"A1\") account_after=Some(\"A1\")\n"
                         "[gui-ws] emitting state-update: account=Some(\"A1\") metrics=false positions=1 orders=0\n"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("[gui-ws] event=Heartbeat applied=false account_before=Some(\"A1\")"), std::string::npos)
        << lines;
    // " applied=true" comes straight after the first 200 characters, which proves that a long
    // description is cut there.
    EXPECT_NE(lines.find("[gui-ws] event=" + described.substr(0, 200) + " applied=true"), std::string::npos) << lines;
}

// A typo in the settings file is reported where the trader started the program from, with its
// place in the file; the file stays as it is.
TEST(StartupConfig, AFileThatFailsToLoadIsReportedOnStandardError) {
    TempHome home;
    std::filesystem::create_directories(home.config_file().parent_path());
    const std::string text = "[broker]\nbase_url = \"https://dx.example\"\n[risk]\nmax_order_quantity = = 100\n";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the load reads it.
    std::ofstream(home.config_file()) << text;
    CaptureStderr();
    ConfigLoad load = load_startup_config();
    const std::string lines = GetCapturedStderr();
    EXPECT_FALSE(load.config);
    ASSERT_TRUE(load.unloaded);
    // rfind with position 0 tests for a prefix. The doubled equals sign is on the fourth line of
    // the text; the column is left open.
    EXPECT_EQ(lines.rfind("[config] " + home.config_file().string() + " line 4, column ", 0), 0u) << lines;
    EXPECT_NE(lines.find("; the file was not loaded, and is kept as it is\n"), std::string::npos) << lines;

    std::filesystem::remove(home.config_file());
    CaptureStderr();
    load = load_startup_config();
    EXPECT_EQ(GetCapturedStderr(), "");  // no file yet is the first run, not a fault
    // A missing file leaves both members empty, whereas a file that fails to load sets `unloaded`,
    // so callers can tell the two apart.
    EXPECT_FALSE(load.config || load.unloaded);
}

TEST(DescribeEvent, NamesTheVariantAndItsFields) {
    EXPECT_EQ(describe_event(events::AccountSwitched{"A2"}), "AccountSwitched { account_id: \"A2\" }");
}

}  // namespace
}  // namespace tallyvox::gui::testing
