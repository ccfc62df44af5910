// The risk limits on every command that sends an order, the daily-loss lock as the page sees
// it, and the limits in the settings dialog's commands.
#include <date/date.h>

#include "core/config.hpp"
#include "gui/commands/commands.hpp"
#include "tests/gui/gui_fixture.hpp"

namespace tallyvox::gui::testing {
namespace {

using Clock = std::chrono::system_clock;

// The trailing Z is matched as a plain character and the fields are read as UTC, so the tests can
// write moments in the same form as the lock event's "until" text.
Clock::time_point utc(const std::string& text) {
    std::istringstream in(text);
    date::sys_seconds t;
    in >> date::parse("%Y-%m-%dT%H:%M:%SZ", t);
    return t;
}

// Each test starts connected as ACC1 with 100 AAPL held long and a quote of 99.90, 100.00 and
// 99.95. The expected refusals are worked out from these numbers, so changing one here changes the
// texts below.
class RiskCommandTest : public CommandFixture {
protected:
    void SetUp() override {
        // The commands read the time through this lambda, which looks at the member on each call.
        // A test moves the clock just by assigning to now.
        ctx->services.now = [this] { return now; };
        AppState state;
        state.accounts = {account("ACC1", true)};
        state.current_account = state.accounts[0];
        state.instruments = {instrument("111", "AAPL")};
        state.positions = {position("AAPL", 100, "P-AAPL")};
        state.prices["AAPL"] = PriceQuote{"AAPL", 99.90, 100.00, 99.95, std::nullopt, std::nullopt};
        connect_broker(state);
    }
    // The whole config is replaced, not merged: limits from an earlier call are gone, and a limit
    // left unset in the argument is no limit.
    void set_limits(const RiskLimits& limits) {
        Config c;
        c.broker.base_url = "https://dx.example";
        c.risk = limits;
        ctx->state->config.set(c);
    }
    // Giving a price makes the order a LIMIT, leaving it out makes it a MARKET. The symbol is
    // lower case on purpose while the state is keyed by AAPL, so the commands have to normalise it
    // before they find the position or the quote.
    static Json order(const char* side, double quantity, std::optional<double> price = std::nullopt) {
        Json args = {{"symbol", "aapl"}, {"side", side},
                     {"orderType", price ? "LIMIT" : "MARKET"}, {"quantity", quantity}, {"tif", "DAY"}};
        if (price) args["price"] = *price;
        return args;
    }
    // Payloads come back as raw JSON text in the order they were sent. An object announces a lock
    // and the text null announces its end.
    std::vector<std::string> lock_events() {
        std::vector<std::string> out;
        for (const auto& e : host.events()) {
            if (e.event == "daily-loss-lock") out.push_back(e.payload);
        }
        return out;
    }
    Clock::time_point now = utc("2026-12-15T20:00:00Z");  // a Tuesday, 15:00 in New York
};

TEST_F(RiskCommandTest, EveryOrderPathIsCheckedAndARefusalSendsNothing) {
    RiskLimits limits;
    limits.max_order_quantity = 60;
    limits.max_order_value = 5000;
    set_limits(limits);
    struct Case {
        const char* what;
        const char* command;
        Json args;
        std::string refusal;
    };
    // Both buys come to 51 x 100.00 = 5,100, the first from its own limit price and the second
    // from the quote, as a market order has none. The sale of 160 against 100 held would end 60
    // short, yet the quantity compared and reported is the full 160.
    const Case cases[] = {
        {"hotkey limit buy", "place_order", order("BUY", 51, 100.0),
         "Blocked: order value 5,100.00 is over max_order_value 5,000.00"},
        {"SEND market buy", "place_order", order("BUY", 51),
         "Blocked: order value 5,100.00 is over max_order_value 5,000.00"},
        {"SEND sell past flat", "place_order", order("SELL", 160),
         "Blocked: order quantity 160 is over max_order_quantity 60"},
    };
    for (const Case& c : cases) {
        Answer a = call(c.command, c.args);
        EXPECT_FALSE(a.ok) << c.what;
        EXPECT_EQ(a.text, c.refusal) << c.what;
    }
    // No call of any kind reached the broker, so the check comes before the command asks it for
    // anything.
    EXPECT_TRUE(broker->placed_orders().empty());
    EXPECT_TRUE(broker->calls().empty());

    // Under the limits each goes out; close-half of 100 is 50, and a sale of the other 50 only
    // reduces the long, so it is not valued.
    EXPECT_TRUE(call("place_order", order("BUY", 50, 100.0)).ok);
    // The buy just above is worth 50 x 100.00 = 5,000, equal to the limit, and passes: a limit
    // refuses what is over it, not what reaches it.
    EXPECT_TRUE(call("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 0.5}}).ok);
    EXPECT_TRUE(call("place_order", order("SELL", 50)).ok);
    EXPECT_EQ(broker->placed_orders().size(), 3u);

    // A close is never held back by max_order_quantity: it takes the whole position out at once,
    // from the close key or the broker's position code alike.
    ctx->state->in_flight.set(InFlightOrders{});
    // No fill reaches the state in this test, so the position still reads 100. Emptying the
    // in-flight record before each close keeps the orders sent earlier from counting against it.
    EXPECT_TRUE(call("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}}).ok);
    ctx->state->in_flight.set(InFlightOrders{});
    EXPECT_TRUE(call("close_position", {{"positionCode", "P-AAPL"}, {"symbol", "AAPL"}}).ok);
    auto placed = broker->placed_orders();
    // This must stop the test on a wrong count, because the lines below index up to the fifth
    // order.
    ASSERT_EQ(placed.size(), 5u);
    EXPECT_EQ(placed[3].quantity, 100);
    EXPECT_EQ(placed[4].quantity, 100);
    EXPECT_EQ(placed[4].position_effect, "CLOSING");
}

TEST_F(RiskCommandTest, AShortAfterALocateIsCheckedLikeAnyOrder) {
    RiskLimits limits;
    limits.max_position_quantity = 500;
    set_limits(limits);
    // Starting flat makes the whole sale open a short. With the 100 long left in place, selling
    // 1,000 would end at 900 and the refusal would name another number.
    ctx->state->app_state.with([](std::optional<AppState>& s) { s->positions.clear(); });
    ASSERT_TRUE(call("request_short_locate", {{"symbol", "AAPL"}, {"quantity", 1000}, {"destination", "LOC"}}).ok);
    // The locate for 1,000 was granted, so the refusal can come from the position limit alone. The
    // short is measured by its size, without a sign.
    Answer a = call("place_order", order("SELL", 1000, 99.90));
    EXPECT_EQ(a.text, "Blocked: position after the order 1,000 is over max_position_quantity 500");
    EXPECT_TRUE(broker->placed_orders().empty());
    // Exactly 500 is allowed, and it also shows that the refused 1,000 was not counted towards the
    // position.
    EXPECT_TRUE(call("place_order", order("SELL", 500, 99.90)).ok);
    EXPECT_EQ(broker->placed_orders().size(), 1u);
}

TEST_F(RiskCommandTest, WithoutAQuoteALimitThatNeedsOneRefuses) {
    RiskLimits limits;
    limits.max_order_value = 5000;
    set_limits(limits);
    // A market order for one share would be far below 5,000, but with no price its value cannot be
    // worked out, and the limit then refuses instead of letting it through.
    ctx->state->app_state.with([](std::optional<AppState>& s) { s->prices.clear(); });
    EXPECT_EQ(call("place_order", order("BUY", 1)).text,
              "Blocked: no reference price for AAPL (no quote and no last price) to check max_order_value");
    EXPECT_TRUE(broker->placed_orders().empty());
}

TEST_F(RiskCommandTest, TheDailyLossLockHoldsUntilTheNextNewYorkTradingDay) {
    RiskLimits limits;
    limits.max_daily_loss = 1000;
    set_limits(limits);
    ctx->state->app_state.with([](std::optional<AppState>& s) {
        // The metrics are optional in the state, so they are created before a field is set. A loss
        // is a negative dayClosedPl; the message and the event turn -1234.5 into a positive
        // 1,234.50.
        s->metrics = AccountMetrics{};
        s->metrics->dayClosedPl = -1234.5;
    });
    const std::string locked =
        "Blocked: daily loss lock: realised loss 1,234.50 reached max_daily_loss 1,000.00; orders that open or add "
        "to a position are refused until the next New York trading day";
    EXPECT_EQ(call("place_order", order("BUY", 1, 100.0)).text, locked);
    // New York is five hours behind UTC in December, so its next midnight is 05:00 UTC on the
    // 16th.
    EXPECT_EQ(lock_events(), std::vector<std::string>{R"({"loss":1234.5,"limit":1000.0,"until":"2026-12-16T05:00:00Z"})"});
    // Reducing still goes out, and a recovered P&L does not lift the lock.
    EXPECT_TRUE(call("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 0.5}}).ok);
    ctx->state->app_state.with([](std::optional<AppState>& s) { s->metrics->dayClosedPl = 10.0; });
    // One second before that midnight the lock still holds, although the P&L now reads +10.
    now = utc("2026-12-16T04:59:59Z");
    EXPECT_EQ(call("place_order", order("BUY", 1, 100.0)).text, locked);
    // The one order placed so far is the half close; both buys were refused.
    EXPECT_EQ(broker->placed_orders().size(), 1u);

    // New York's midnight ends it, and the page is told.
    now = utc("2026-12-16T05:00:00Z");
    EXPECT_TRUE(call("place_order", order("BUY", 1, 100.0)).ok);
    // Two events in all, the lock and its end: the second refusal did not announce the lock again.
    EXPECT_EQ(lock_events().size(), 2u);
    EXPECT_EQ(lock_events().back(), "null");
}

TEST_F(RiskCommandTest, SettingsDialogShowsKeepsAndEditsTheLimits) {
    RiskLimits limits;
    limits.max_order_value = 50000;
    limits.max_daily_loss = 1500;
    set_limits(limits);
    Json payload = {{"broker_type", "dxtrade"}, {"base_url", "https://dx.example"}, {"username", "u"},
                    {"password", "p"},          {"account_id", ""},                 {"allow_live", false}};
    EXPECT_EQ(call_json("get_config")["risk"]["max_order_value"], 50000.0);

    // A payload without limits keeps them, in memory and in the file.
    ASSERT_TRUE(call("save_config", {{"config", payload}}).ok);
    EXPECT_EQ(ctx->state->config.get()->risk, limits);
    // Reading the file back through the loader checks what the next start would get, not just the
    // copy in memory.
    auto reread = read_config_file(home.config_file());
    ASSERT_TRUE(reread.ok()) << reread.error().display();
    EXPECT_EQ(reread->risk, limits);

    // The dialog's limits replace them; null is no limit.
    payload["risk"] = {{"max_order_quantity", 500},      {"max_order_value", nullptr},
                       {"max_price_deviation_pct", 2.5}, {"max_position_quantity", 0},
                       {"max_open_orders", 3},           {"max_daily_loss", nullptr}};
    ASSERT_TRUE(call("save_config", {{"config", payload}}).ok);
    // The two limits set at the start, 50,000 and 1,500, are left empty here because the dialog
    // sent null for them. A max_position_quantity of 0 is a real limit and is kept as zero, not
    // read as no limit.
    RiskLimits edited;
    edited.max_order_quantity = 500;
    edited.max_price_deviation_pct = 2.5;
    edited.max_position_quantity = 0;
    edited.max_open_orders = 3;
    EXPECT_EQ(ctx->state->config.get()->risk, edited);
    reread = read_config_file(home.config_file());
    ASSERT_TRUE(reread.ok()) << reread.error().display();
    EXPECT_EQ(reread->risk, edited);

    // A value the file could not load is refused, and nothing changes.
    struct Bad {
        const char* key;
        Json value;
        const char* text;
    };
    // Each row breaks one key of a payload that was just accepted, so the refusal can come from
    // that key alone. Zero is refused for max_daily_loss though it was accepted for
    // max_position_quantity.
    const Bad bad[] = {
        {"max_order_value", -5, "Failed to save config: max_order_value must be a number above zero"},
        {"max_daily_loss", 0, "Failed to save config: max_daily_loss must be a number above zero"},
        {"max_open_orders", 2.5, "Failed to save config: max_open_orders must be a whole number above zero"},
        {"max_order_quantity", "ten", "Failed to save config: max_order_quantity must be a number"},
    };
    // The accepted saves above may have filled this, so it is emptied first; a name found in it
    // afterwards could come only from a refused save.
    stored = {};
    for (const Bad& b : bad) {
        Json broken = payload;
        broken["risk"][b.key] = b.value;
        EXPECT_EQ(call("save_config", {{"config", broken}}).text, b.text);
    }
    EXPECT_EQ(ctx->state->config.get()->risk, edited);
    EXPECT_EQ(stored.username, "") << "the keyring is not written either";
}

}  // namespace
}  // namespace tallyvox::gui::testing
