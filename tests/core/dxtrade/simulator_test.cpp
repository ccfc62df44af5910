// The whole DXtrade connector against the simulated DXtrade server: login, account selection,
// live-account guard, route write, and the event stream with heartbeats, keepalive, Ping and Close.
#include <gtest/gtest.h>

#include "core/dxtrade/connect.hpp"
#include "core/dxtrade/handle.hpp"
#include "sim/dxtrade/simulator.hpp"

using namespace tallyvox;
using namespace tallyvox::dxtrade;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Shortens the waits so a session runs quickly; timings not set here keep their defaults. The
// stream's read timeout of 50 ms is below its keepalive of 100 ms, so a read that gets nothing
// ends before a keepalive period has passed.
ConnectOptions fast_options(std::string password = "secret") {
    ConnectOptions o;
    o.credentials = [password] { return Result<Credentials>(Credentials{"trader", password}); };
    o.timings.switch_pause = 10ms;
    o.timings.drain = 300ms;
    o.timings.drain_read_timeout = 20ms;
    o.timings.settings_write_pause = 10ms;
    o.timings.handshake.collect = 5s;
    o.timings.handshake.settle = 300ms;
    o.timings.handshake.read_timeout = 100ms;
    o.timings.stream.read_timeout = 50ms;
    o.timings.stream.keepalive = 100ms;
    return o;
}

// The added slash checks that connect copes with a base URL ending in one: HandleSwitchesAccount
// expects a single slash before "api" in its error text. No account leaves the choice to connect.
Config config_for(const sim::Simulator& s, std::optional<std::string> account, bool allow_live) {
    Config c;
    c.broker.base_url = s.base_url() + "/";
    c.account.id = std::move(account);
    c.account.allow_live = allow_live;
    return c;
}

// Uses EXPECT because gtest's ASSERT needs a function returning void, so a failed start is
// reported but the simulator is still returned.
std::unique_ptr<sim::Simulator> start_simulator(double quote_rate = 0) {
    sim::SimulatorOptions o;
    o.quote_rate = quote_rate;
    o.quote_symbols = {"AAPL"};
    o.seed = 7;
    auto s = std::make_unique<sim::Simulator>(o);
    auto started = s->start();
    EXPECT_TRUE(started.ok()) << started.error().display();
    return s;
}

// Keeps its own copy of `kind`, so the predicate outlives the argument. A record without a kind
// doesn't match, rather than throwing.
auto kind_is(const std::string& kind) {
    return [kind](const json& r) { return r.value("kind", "") == kind; };
}

// Skips events of other types and those `wanted` turns down; with no `wanted`, the first E will
// do. Skipped events are gone for later calls, so calls must follow the order in which events are
// expected. The 20 s limit applies to each wait, not to the whole search, and a timeout or a
// closed stream gives false.
template <class E>
bool receive(Receiver<BrokerEvent>& events, std::function<bool(const E&)> wanted = nullptr) {
    while (true) {
        BrokerEvent event;
        if (events.recv_for(20s, event) != RecvStatus::Value) return false;
        if (auto* e = std::get_if<E>(&event); e && (!wanted || wanted(*e))) return true;
    }
}

}  // namespace

TEST(AgainstSimulator, PaperAccountSessionAndStream) {
    auto s = start_simulator(20);
    auto session = dxtrade::connect(config_for(*s, std::nullopt, false), fast_options());
    ASSERT_TRUE(session.ok()) << session.error().display();

    // No account was named and live trading is off, yet the server offers two accounts: connect
    // has to settle on the paper one, 27071.
    EXPECT_EQ(session->state.current_account_id(), "27071");
    EXPECT_EQ(session->state.accounts.size(), 2u);
    EXPECT_FALSE(session->state.positions.empty());
    auto& handle = dynamic_cast<DxTradeHandle&>(*session->handle);
    EXPECT_EQ(handle.default_stock_route, "SMART");
    EXPECT_FALSE(handle.csrf_token.empty());
    // The handshake is over by now, so a short wait is enough. The id in the handle must be the
    // one the server holds for this very socket.
    auto opened = s->wait_for_record(kind_is("ws_open"), 1s);
    ASSERT_TRUE(opened);
    EXPECT_EQ(handle.tracking_id, (*opened)["tracking_id"]);
    // The route is saved by a text frame on the socket, which the server may record only after
    // connect has returned, hence the wait.
    EXPECT_TRUE(s->wait_for_record(
        [](const json& r) {
            return r.value("kind", "") == "ws_text" &&
                   r.value("text", "").find("\"type\":\"SAVE_USER_SETTINGS\"") != std::string::npos;
        },
        5s));

    auto stream = std::move(session->streamer)->start();
    ASSERT_TRUE(stream.ok());
    auto& events = stream->events;
    EXPECT_TRUE(receive<events::PriceUpdate>(events, [](const auto& e) { return e.quote.symbol == "AAPL"; }));
    EXPECT_TRUE(s->wait_for_record([](const json& r) { return r.value("kind", "") == "ws_text" && r["text"] == "X"; }, 10s));

    // Heartbeats come from silence, so the quotes have to stop first.
    s->set_silent(true);
    EXPECT_TRUE(receive<events::Heartbeat>(events));

    s->send_close();
    BrokerEvent event;
    RecvStatus status;
    // Events queued before the Close are still delivered, so they are drained first. A timeout
    // would end this loop as well; the status check below tells the two apart.
    while ((status = events.recv_for(20s, event)) == RecvStatus::Value) {
    }
    EXPECT_EQ(status, RecvStatus::Disconnected);
    // A `std::thread` destroyed while still joinable terminates the program.
    stream->thread.join();
}

TEST(AgainstSimulator, LiveAccountNeedsAllowLive) {
    auto s = start_simulator();
    auto refused = dxtrade::connect(config_for(*s, "27072", false), fast_options());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(),
              "live account guard: account 27072 is not a paper account (paperMoney=Some(false)). Set allow_live = "
              "true to trade on live accounts.");

    // The same simulator serves this second attempt, so the only difference from the refused one
    // is `allow_live`.
    auto session = dxtrade::connect(config_for(*s, "27072", true), fast_options());
    ASSERT_TRUE(session.ok()) << session.error().display();
    EXPECT_EQ(session->state.current_account_id(), "27072");
    EXPECT_EQ(dynamic_cast<DxTradeHandle&>(*session->handle).account_id->copy(), "27072");
}

TEST(AgainstSimulator, LoginVariants) {
    {
        SCOPED_TRACE("no csrf element");
        auto s = start_simulator();
        // Must come before connect, which reads the token from the page during login. A missing
        // token leaves an empty string and is no login failure.
        s->set_csrf_in_page(false);
        auto session = dxtrade::connect(config_for(*s, std::nullopt, false), fast_options());
        ASSERT_TRUE(session.ok()) << session.error().display();
        EXPECT_EQ(dynamic_cast<DxTradeHandle&>(*session->handle).csrf_token, "");
    }
    {
        SCOPED_TRACE("wrong password");
        auto s = start_simulator();
        auto session = dxtrade::connect(config_for(*s, std::nullopt, false), fast_options("wrong"));
        ASSERT_FALSE(session.ok());
        EXPECT_EQ(session.error().kind(), ErrorKind::LoginError);
        // `rfind` with position 0 tests for a prefix, leaving the rest of the server's reply open.
        EXPECT_EQ(session.error().display().rfind("login failed: Login failed: {\n", 0), 0u);
    }
}

// The handle's own switch moves the server session and the account requests act on; a switch
// that gets no answer changes nothing.
TEST(AgainstSimulator, HandleSwitchesAccount) {
    auto s = start_simulator();
    auto session = dxtrade::connect(config_for(*s, std::nullopt, false), fast_options());
    ASSERT_TRUE(session.ok()) << session.error().display();
    auto& handle = dynamic_cast<DxTradeHandle&>(*session->handle);

    auto switched = handle.switch_account("27072");
    ASSERT_TRUE(switched.ok()) << switched.error().display();
    EXPECT_EQ(handle.account_id->copy(), "27072");
    // The handle's own account id could change without any request, so the server's record is
    // checked too.
    auto call = s->wait_for_record(
        [](const json& r) {
            return r.value("kind", "") == "http" && r.value("target", "") == "/api/accounts/switch?accountId=27072";
        },
        5s);
    ASSERT_TRUE(call);
    EXPECT_EQ((*call)["status"], 200);

    // Refused: the server stays on 27072, and so does the handle.
    auto refused = handle.switch_account("99999");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), ErrorKind::HttpError);
    // Only the text up to the colon is fixed; what the server says after it may vary.
    EXPECT_EQ(refused.error().display().rfind("HTTP error: HTTP 400 from " + s->base_url() +
                                                  "/api/accounts/switch?accountId=99999: ",
                                              0),
              0u)
        << refused.error().display();
    EXPECT_EQ(handle.account_id->copy(), "27072");

    // The server refuses a switch to the account it is already on; that is no failure.
    s->set_switch_status(409);
    EXPECT_TRUE(handle.switch_account("27072").ok());
    EXPECT_EQ(handle.account_id->copy(), "27072");
    // Ends the forced 409, which was set for the one switch above.
    s->set_switch_status(0);

    s->stop();
    // The target differs from the current 27072, so a handle that changed its account before
    // getting an answer would show 27071 below. A missing answer gives the same error kind as the
    // 400 above.
    auto failed = handle.switch_account("27071");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), ErrorKind::HttpError);
    EXPECT_EQ(handle.account_id->copy(), "27072");
}
