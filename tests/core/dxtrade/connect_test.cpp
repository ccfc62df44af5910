// dxtrade::connect end to end against a scripted server on loopback, with shortened waits.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/dxtrade/connect.hpp"
#include "core/dxtrade/handle.hpp"
#include "core/dxtrade/protocol/headers.hpp"
#include "tests/core/dxtrade/scripted_desk.hpp"
#include "tests/support/test_ca.hpp"

using namespace tallyvox;
using namespace tallyvox::dxtrade;
using namespace std::chrono_literals;
using tallyvox::testing::accounts_message;
using tallyvox::testing::frame;
using tallyvox::testing::ScriptedDesk;

namespace {

// The id has 36 characters, the length that the "36|" in front of it announces in the opening
// frame of the first test.
const std::string kTrackingId = "3f6a1c2e-9b7d-4e21-a0c4-5d8e7f901b2c";

// Gives the tests working credentials and waits short enough for a test run. The password holds a
// double quote on purpose, so a login body built without JSON escaping would not match the text
// the first test expects.
ConnectOptions fast_options() {
    ConnectOptions o;
    o.credentials = [] { return Result<Credentials>(Credentials{"trader", "pw\"secret"}); };
    o.timings.request_limit = 10s;
    o.timings.switch_pause = 10ms;
    o.timings.drain = 1s;
    o.timings.drain_read_timeout = 20ms;
    o.timings.settings_write_pause = 10ms;
    // This is an upper bound. A desk that sends no ACCOUNTS message uses up the whole time, so the
    // tests with such a desk set a shorter one.
    o.timings.handshake.collect = 5s;  // ends early: ACCOUNTS starts the short settle
    o.timings.handshake.settle = 100ms;
    o.timings.handshake.read_timeout = 100ms;
    return o;
}

// No account means none is configured. With allow_live left at false the live account guard is in
// force, so a connect that is meant to succeed needs a stream whose current account is marked as
// paper money.
Config config_for(const ScriptedDesk& desk, std::optional<std::string> account, bool allow_live = false) {
    Config c;
    c.broker.base_url = const_cast<ScriptedDesk&>(desk).base_url();
    c.account.id = std::move(account);
    c.account.allow_live = allow_live;
    return c;
}

// An absent header gives no value and an empty header gives "". The tests depend on the
// difference: login has no X-CSRF-Token at all, while a page without a token leads to one that is
// present and empty.
std::optional<std::string> header(const sim::HttpCall& call, const std::string& name) { return call.header(name); }

// The cast is to a reference, so a handle of another type throws std::bad_cast and the test fails
// there instead of reading the wrong object.
DxTradeHandle& dx(BrokerSession& s) { return dynamic_cast<DxTradeHandle&>(*s.handle); }

// Builds the exact text expected on the stream. nlohmann::json sorts object keys and dump() adds
// no spaces, so DX1 and SMART give {"body":{"settings":{"DEFAULT_ORDER_ROUTE_DX1
// STOCK":"SMART"}},"type":"SAVE_USER_SETTINGS"}. The comparison is by text, so the sender has to
// produce the same key order.
std::string route_frame(const std::string& account, const std::string& route) {
    return nlohmann::json{{"body", {{"settings", {{"DEFAULT_ORDER_ROUTE_" + account + " STOCK", route}}}}},
                          {"type", "SAVE_USER_SETTINGS"}}
        .dump();
}

// Compares whole texts, so a route frame with anything added before or after it does not count.
size_t count(const std::vector<std::string>& texts, const std::string& text) {
    return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
}

}  // namespace

// Without a configured account, and with one equal to the current account, the current account is
// switched to, the stream drained but not reopened, and the route stored over the stream.
TEST(Connect, SelectsTheCurrentAccountOnOneStream) {
    // Both configurations must end in the same state and the same requests, so one body checks
    // them with a fresh desk each time.
    for (std::optional<std::string> configured : {std::optional<std::string>(), std::optional<std::string>("DX1")}) {
        SCOPED_TRACE(configured.value_or("no configured account"));
        ScriptedDesk desk;
        desk.frames_on_open = [](int) {
            // The tracking id travels alone, while the next three messages are joined in one
            // string, so the reader has to split them. The metrics of DX1 come before the ACCOUNTS
            // message that names DX1 as current and must still be in the state. ACCOUNTS stands
            // last because it starts the short settle.
            return std::vector<std::string>{
                "36|" + kTrackingId + "|",
                frame(R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{"destinationCodes":["VELOCITY"]}})") +
                    frame(R"({"type":"ACCOUNT_METRICS","accountId":"DX1","body":{"allMetrics":{"equity":1000}}})") +
                    frame(accounts_message("DX1", true, {"DX2"})),
            };
        };
        // This goes out after the switch. The one position expected below can reach the first
        // state only if the stream is still read once the switch is done.
        desk.frames_after_switch = {frame(
            R"({"type":"POSITIONS","accountId":"DX1","body":[{"positionKey":{"instrumentId":7,"positionCode":"P1"},"quantity":5}]})")};
        desk.start();

        auto session = dxtrade::connect(config_for(desk, configured), fast_options());
        // ASSERT leaves the test here, because the lines below dereference the session. The text
        // after << is built only on failure, so error() is not asked of a session that succeeded.
        ASSERT_TRUE(session.ok()) << session.error().display();

        // The first state, including what the switch set off.
        EXPECT_EQ(session->state.status, "Connected");
        EXPECT_TRUE(session->state.connected);
        EXPECT_EQ(session->state.current_account_id(), "DX1");
        // The current account DX1 and the other one, DX2, are both listed.
        EXPECT_EQ(session->state.accounts.size(), 2u);
        ASSERT_TRUE(session->state.metrics);
        EXPECT_EQ(session->state.metrics->equity, 1000);
        EXPECT_EQ(session->state.positions.size(), 1u);
        EXPECT_EQ(session->state.short_locate_destinations, std::vector<std::string>{"VELOCITY"});

        auto& handle = dx(*session);
        EXPECT_EQ(handle.broker_name(), "dxtrade");
        EXPECT_EQ(handle.base_url, desk.base_url());
        EXPECT_EQ(handle.csrf_token, "tok-123");
        EXPECT_EQ(handle.tracking_id, kTrackingId);
        // No frame of this desk names a route for DX1, so this is the value used when the server
        // offers none. Later tests send a routing message and expect its route instead.
        EXPECT_EQ(handle.default_stock_route, "SMART");
        EXPECT_EQ(handle.account_id->copy(), "DX1");
        // The switch request checked below does not carry an ACCOUNT cookie yet, so this one came
        // with a later answer and was stored in the jar the handle keeps.
        EXPECT_NE(handle.cookies->jar.find("ACCOUNT"), nullptr);

        // Login page, login, switch: in order, each with its own header set.
        auto rec = desk.record();
        // The checks below index the first three calls, so a shorter record has to stop the test
        // here.
        ASSERT_GE(rec.calls.size(), 3u);
        EXPECT_EQ(rec.calls[0].method + " " + rec.calls[0].path, "GET /");
        EXPECT_EQ(header(rec.calls[0], "Sec-Fetch-Mode"), "navigate");
        EXPECT_EQ(header(rec.calls[0], "User-Agent"), std::string(kUserAgent));

        const auto& login = rec.calls[1];
        EXPECT_EQ(login.method + " " + login.path, "POST /api/auth/login");
        // The keys are in sorted order and the quote inside the password is escaped.
        EXPECT_EQ(login.body, R"({"password":"pw\"secret","username":"trader"})");
        // The token was on the page fetched just before, yet login goes out without it. The switch
        // is the first of these calls to carry it.
        EXPECT_FALSE(header(login, "X-CSRF-Token"));
        EXPECT_FALSE(header(login, "X-Atmosphere-tracking-id"));
        // At this point the login page is the sole source of cookies.
        EXPECT_EQ(header(login, "Cookie"), "JSESSIONID=page-secret");
        EXPECT_EQ(header(login, "Referer"), desk.base_url() + "/");

        const auto& sw = rec.calls[2];
        EXPECT_EQ(sw.method + " " + sw.path, "POST /api/accounts/switch");
        EXPECT_EQ(sw.query_value("accountId"), "DX1");
        EXPECT_EQ(header(sw, "X-CSRF-Token"), "tok-123");
        EXPECT_FALSE(header(sw, "X-Atmosphere-tracking-id"));
        // The login answer has added DXSID, which is placed ahead of JSESSIONID although it
        // arrived later. The comparison is by text, so the order of the cookies matters.
        EXPECT_EQ(header(sw, "Cookie"), "DXSID=login-secret; JSESSIONID=page-secret");

        // One stream, opened with the session cookies; the route written over it.
        ASSERT_EQ(rec.upgrades.size(), 1u);
        const auto& up = rec.upgrades[0];
        EXPECT_EQ(up.path, "/client/connector");
        // A new Atmosphere client sends 0 because it has no id yet. The server then assigns one,
        // here in the first frame of the stream.
        EXPECT_EQ(up.query_value("X-Atmosphere-tracking-id"), "0");
        EXPECT_EQ(up.query_value("X-Atmosphere-TrackMessageSize"), "true");
        // There is no ACCOUNT cookie here, which shows that the stream was opened after login but
        // before the switch was answered.
        EXPECT_EQ(header(up, "Cookie"), "DXSID=login-secret; JSESSIONID=page-secret");
        EXPECT_EQ(header(up, "Origin"), desk.base_url());
        // The desk may record the text a little after connect returns, so the test waits for it
        // before counting. Without the wait the next check could run too early.
        EXPECT_TRUE(desk.wait_for([](const auto& r) { return !r.stream_texts.empty(); }));
        // Exactly one match means the route was written once, and the next line checks that it was
        // not sent over REST as well.
        EXPECT_EQ(count(desk.record().stream_texts, route_frame("DX1", "SMART")), 1u);
        EXPECT_TRUE(desk.calls_to("PUT", "/api/users/settings").empty());
    }
}

// Goes through the ways a login can fail and checks that no stream is opened after any of them. An
// answer with status 200 is accepted only if loginInfoTO.successful is the boolean true: false, a
// missing object and the text "true" all give LoginError. An error status gives HttpError, and a
// body that is not JSON gives IoError.
TEST(Connect, LoginFailures) {
    struct Case {
        const char* name;
        int status;
        const char* answer;
        ErrorKind kind;
        std::string display;  // "{url}" stands for the login address
    } cases[] = {
        {"refused", 200, R"({"loginInfoTO":{"successful":false}})", ErrorKind::LoginError,
         "login failed: Login failed: {\n  \"loginInfoTO\": {\n    \"successful\": false\n  }\n}"},
        {"no loginInfoTO", 200, R"({"error":"x"})", ErrorKind::LoginError,
         "login failed: Login failed: {\n  \"error\": \"x\"\n}"},
        {"successful as text", 200, R"({"loginInfoTO":{"successful":"true"}})", ErrorKind::LoginError, ""},
        {"error status", 401, "denied", ErrorKind::HttpError, "HTTP error: HTTP 401 from {url}: denied"},
        {"not JSON", 200, "<html>", ErrorKind::IoError, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDesk desk;
        desk.login_status = c.status;
        desk.login_answer = c.answer;
        desk.start();
        // Live accounts are allowed here so that the live account guard cannot be the reason for
        // the failure.
        auto session = dxtrade::connect(config_for(desk, "DX1", true), fast_options());
        ASSERT_FALSE(session.ok());
        EXPECT_EQ(session.error().kind(), c.kind) << session.error().display();
        std::string display = c.display;
        // The address belongs to the desk of this case, so it cannot stand in the table. The 5 is
        // the length of "{url}".
        if (auto at = display.find("{url}"); at != std::string::npos) {
            display.replace(at, 5, desk.base_url() + "/api/auth/login");
        }
        // Cases with an empty text check the kind of the error alone.
        if (!display.empty()) {
            EXPECT_EQ(session.error().display(), display);
        }
        EXPECT_TRUE(desk.record().upgrades.empty());
    }

    {
        // Nested far deeper than any real reply: refused by the reader, never walked.
        SCOPED_TRACE("nested a million deep");
        ScriptedDesk desk;
        // The brackets balance, so the text is well-formed JSON and its depth is the one thing
        // left to refuse. A reader that recursed once per level could run out of stack here.
        desk.login_answer = std::string(1'000'000, '[') + std::string(1'000'000, ']');
        desk.start();
        auto session = dxtrade::connect(config_for(desk, "DX1", true), fast_options());
        ASSERT_FALSE(session.ok());
        EXPECT_EQ(session.error().kind(), ErrorKind::IoError);
        // Looks for part of the message, so the test does not depend on the limit itself.
        EXPECT_NE(session.error().display().find("nesting deeper than"), std::string::npos)
            << session.error().display();
    }

    ScriptedDesk desk;
    desk.start();
    auto options = fast_options();
    // The credentials source itself fails. Its error has to come back unchanged.
    options.credentials = [] { return Result<Credentials>(Error::config("No credentials stored")); };
    auto session = dxtrade::connect(config_for(desk, "DX1"), options);
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(session.error().display(), "config error: No credentials stored");
    // Not even the login page was requested, so the credentials are asked for before the first
    // request goes out.
    EXPECT_TRUE(desk.record().calls.empty());
}

// No csrf meta element: the login still works and later requests carry an empty token. Trailing
// "/" of the configured address are dropped.
TEST(Connect, LoginPageWithoutCsrfToken) {
    ScriptedDesk desk;
    // The page does have a meta element, but with another name, so taking the content of the first
    // one found would give "x" as the token.
    desk.login_page = "<html><head><meta name=\"viewport\" content=\"x\"></head></html>";
    desk.frames_on_open = [](int) { return std::vector<std::string>{frame(accounts_message("DX1"))}; };
    // DX1 is already current, so a refused switch changes nothing about the account in use.
    // RefusedSwitchToAnotherAccountFails covers the opposite case.
    desk.switch_status = 403;  // an error status is logged, and the connect goes on
    desk.switch_body = "already current";
    desk.start();
    auto config = config_for(desk, std::nullopt);
    // Two slashes, so dropping just one would still show up in the base address, Referer and
    // Origin checked below.
    config.broker.base_url += "//";
    auto session = dxtrade::connect(config, fast_options());
    ASSERT_TRUE(session.ok()) << session.error().display();
    EXPECT_EQ(dx(*session).csrf_token, "");
    EXPECT_EQ(dx(*session).base_url, desk.base_url());
    auto switches = desk.calls_to("POST", "/api/accounts/switch");
    // The refused switch was sent once and not repeated.
    ASSERT_EQ(switches.size(), 1u);
    // The header is present with an empty value. A missing header would give no value and fail
    // this check.
    EXPECT_EQ(header(switches[0], "X-CSRF-Token"), "");
    EXPECT_EQ(header(switches[0], "Referer"), desk.base_url() + "/");
    EXPECT_EQ(header(switches[0], "Origin"), desk.base_url());
}

// The login page may redirect: hops on the same scheme and host are followed with the cookies
// gathered so far, and every hop's cookies reach the login. Anywhere else stays an error.
TEST(Connect, LoginPageRedirects) {
    struct Case {
        const char* name;
        // Maps a path to the status and Location the desk answers with. A relative Location
        // replaces the last segment of the current path, so "login" received at /app/start leads
        // to /app/login.
        std::map<std::string, std::pair<int, std::string>> redirects;  // "{base}" stands for the address
        std::vector<std::string> path;  // the GETs the server saw, in order; empty: the connect fails
        std::string error;              // "{base}" as above
    } cases[] = {
        {"absolute path", {{"/", {302, "/web/login"}}}, {"/", "/web/login"}, ""},
        {"full address, then a relative one",
         {{"/", {301, "{base}/app/start"}}, {"/app/start", {307, "login"}}, {"/app/login", {303, "/web/login"}}},
         {"/", "/app/start", "/app/login", "/web/login"}, ""},
        {"another host", {{"/", {302, "http://other.example/web/login"}}}, {}, "HTTP error: HTTP 302 from {base}: moved"},
        {"another scheme", {{"/", {302, "https://127.0.0.1:1/web/login"}}}, {}, "HTTP error: HTTP 302 from {base}: moved"},
        {"a loop", {{"/", {302, "/"}}}, {}, "HTTP error: more than 10 redirects from {base}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDesk desk;
        // The page with the token is here and not at "/", so connect can find it only by following
        // the redirects.
        desk.login_page_path = "/web/login";
        desk.frames_on_open = [](int) { return std::vector<std::string>{frame(accounts_message("DX1"))}; };
        desk.start();
        // Replaces the first "{base}", 6 characters long, which is enough because no text in the
        // table holds more than one.
        auto fill = [&](std::string text) {
            if (auto at = text.find("{base}"); at != std::string::npos) text.replace(at, 6, desk.base_url());
            return text;
        };
        // The redirects are entered once the desk runs, because a full address needs its
        // base_url(), and before connect sends the first request.
        for (const auto& [from, to] : c.redirects) desk.redirects[from] = {to.first, fill(to.second)};
        auto session = dxtrade::connect(config_for(desk, std::nullopt), fast_options());
        std::vector<std::string> gets;
        for (const auto& call : desk.record().calls) {
            // A GET of the user settings is not a step towards the login page, so it is left out
            // of the path being compared.
            if (call.method == "GET" && call.path != "/api/users/settings") gets.push_back(call.path);
        }
        if (c.path.empty()) {
            ASSERT_FALSE(session.ok());
            EXPECT_EQ(session.error().display(), fill(c.error));
            // After a redirect that is not followed to its end, the credentials have not been
            // posted at all.
            EXPECT_TRUE(desk.calls_to("POST", "/api/auth/login").empty());
            continue;
        }
        ASSERT_TRUE(session.ok()) << session.error().display();
        EXPECT_EQ(gets, c.path);
        EXPECT_EQ(dx(*session).csrf_token, "tok-123");
        auto calls = desk.record().calls;
        EXPECT_FALSE(header(calls[0], "Cookie"));
        // The first answer set HOP1, and the very next request already sends it. Every case that
        // connects has at least two GETs, so this index exists.
        EXPECT_EQ(header(calls[1], "Cookie"), "HOP1=1");
        auto login = desk.calls_to("POST", "/api/auth/login");
        ASSERT_EQ(login.size(), 1u);
        std::string expected_cookies;
        // A path of n GETs has n - 1 redirects, each setting one cookie. Four GETs therefore give
        // "HOP1=1; HOP2=1; HOP3=1; " in front of the cookie of the page itself.
        for (size_t hop = 1; hop < c.path.size(); ++hop) expected_cookies += "HOP" + std::to_string(hop) + "=1; ";
        EXPECT_EQ(header(login[0], "Cookie"), expected_cookies + "JSESSIONID=page-secret");
    }
}

// A refused switch to another account fails the connect with the server's status and text.
TEST(Connect, RefusedSwitchToAnotherAccountFails) {
    ScriptedDesk desk;
    // DX2 is listed as an account of the user, so the failure comes from the server's answer to
    // the switch and not from an unknown account.
    desk.frames_on_open = [](int) { return std::vector<std::string>{frame(accounts_message("DX1", true, {"DX2"}))}; };
    desk.switch_status = 403;
    desk.switch_body = "not yours";
    desk.start();
    auto session = dxtrade::connect(config_for(desk, "DX2"), fast_options());
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(session.error().kind(), ErrorKind::HttpError);
    // The address in the message includes the query, so the text shows which account was refused.
    EXPECT_EQ(session.error().display(),
              "HTTP error: HTTP 403 from " + desk.base_url() + "/api/accounts/switch?accountId=DX2: not yours");
    // The stream was opened once, before the switch, and a refused switch does not reopen it.
    EXPECT_EQ(desk.record().upgrades.size(), 1u);
}

// A configured account other than the current one: the stream is reopened after the switch, and
// short-locate lists the new stream does not repeat are kept from the old one.
TEST(Connect, OtherAccountReopensTheStream) {
    ScriptedDesk desk;
    // The desk numbers its connections from 0, which lets it send one set of messages before the
    // switch and another after it.
    desk.frames_on_open = [](int connection) {
        if (connection == 0) {
            return std::vector<std::string>{
                frame(R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{"destinationCodes":["VELOCITY","VISION"]}})") +
                frame(R"({"type":"SHORT_LOCATE_STATUS","body":{"id":"L1","status":"OFFER","availableQuantity":100}})") +
                frame(accounts_message("DX1", true, {"DX2"}))};
        }
        // The second stream names DX2 as current and gives its route, but says nothing about short
        // locates. What the state holds of them later can come only from the first stream.
        return std::vector<std::string>{
            frame(R"({"type":"CMEG_DEFAULT_BROKERAGE_ROUTING","body":{"defaultRoutes":{"DX2":{"STOCK":"ROUTE7"}}}})") +
            frame(accounts_message("DX2", true, {"DX1"}))};
    };
    desk.start();
    auto session = dxtrade::connect(config_for(desk, "DX2"), fast_options());
    ASSERT_TRUE(session.ok()) << session.error().display();

    EXPECT_EQ(session->state.current_account_id(), "DX2");
    // Both destinations and the request L1 below were sent on the first connection alone, so
    // starting from an empty state after the reopening would lose them.
    EXPECT_EQ(session->state.short_locate_destinations, (std::vector<std::string>{"VELOCITY", "VISION"}));
    ASSERT_EQ(session->state.short_locate_requests.size(), 1u);
    EXPECT_EQ(session->state.short_locate_requests[0].id, "L1");
    EXPECT_EQ(dx(*session).account_id->copy(), "DX2");
    // The route comes from the entry for DX2 and STOCK in the routing message of the second
    // stream.
    EXPECT_EQ(dx(*session).default_stock_route, "ROUTE7");

    auto rec = desk.record();
    ASSERT_EQ(rec.upgrades.size(), 2u);
    // The second upgrade carries the ACCOUNT cookie gained through the switch, which ties the new
    // stream to DX2. Reopening before the switch was answered would leave it out.
    EXPECT_EQ(header(rec.upgrades[1], "Cookie"), "ACCOUNT=DX2; DXSID=login-secret; JSESSIONID=page-secret");
    EXPECT_TRUE(desk.wait_for([](const auto& r) { return !r.stream_texts.empty(); }));
    // Compares the whole list, so the route for DX2 must be the one text written, with nothing
    // stored for DX1.
    EXPECT_EQ(desk.record().stream_texts, std::vector<std::string>{route_frame("DX2", "ROUTE7")});
}

// With no configured account and none current, there is nothing to switch to and no route to store.
TEST(Connect, NoAccountAnywhere) {
    ScriptedDesk desk;
    desk.start();
    auto options = fast_options();
    // No ACCOUNTS message arrives to end the collecting early, so the wait runs to its limit. It
    // is shortened to keep the test quick.
    options.timings.handshake.collect = 300ms;
    // Live accounts must be allowed here, because an unknown account does not count as paper money
    // and the guard would fail the connect.
    auto session = dxtrade::connect(config_for(desk, std::nullopt, /*allow_live=*/true), options);
    ASSERT_TRUE(session.ok()) << session.error().display();
    EXPECT_EQ(session->state.status, "Connected");
    EXPECT_FALSE(session->state.current_account);
    // The desk sent no tracking frame, and connect treats that as an empty id and not as an error.
    EXPECT_EQ(dx(*session).tracking_id, "");
    EXPECT_FALSE(dx(*session).account_id->copy());
    EXPECT_TRUE(desk.calls_to("POST", "/api/accounts/switch").empty());
    EXPECT_TRUE(desk.calls_to("PUT", "/api/users/settings").empty());
    EXPECT_TRUE(desk.record().stream_texts.empty());
}

// Without allow_live, connect succeeds only when the current account is known to be paper money. A
// missing flag and a missing account are refused just like a flag that is false.
TEST(Connect, LiveAccountGuard) {
    struct Case {
        const char* name;
        std::optional<std::string> account;  // current account of the stream; none sends no ACCOUNTS
        // There are three states to tell apart: no value is reported as None, false as
        // Some(false), and true would pass the guard.
        std::optional<bool> paper;
        bool allow_live;
        std::string error;  // empty: connects
    } cases[] = {
        {"paper flag absent", "DX1", std::nullopt, false,
         "live account guard: account DX1 is not a paper account (paperMoney=None). Set allow_live = true to trade "
         "on live accounts."},
        {"live account", "DX1", false, false,
         "live account guard: account DX1 is not a paper account (paperMoney=Some(false)). Set allow_live = true to "
         "trade on live accounts."},
        {"no account", std::nullopt, std::nullopt, false,
         "live account guard: account unknown is not a paper account (paperMoney=None). Set allow_live = true to "
         "trade on live accounts."},
        {"live allowed", "DX1", false, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDesk desk;
        // The desk keeps this function and its reference to the case. The desk is local to the
        // loop body, so the case outlives it.
        desk.frames_on_open = [&c](int) {
            return c.account ? std::vector<std::string>{frame(accounts_message(*c.account, c.paper))}
                             : std::vector<std::string>{};
        };
        desk.start();
        auto options = fast_options();
        // The case without an account waits for the full collecting time.
        options.timings.handshake.collect = 500ms;
        auto session = dxtrade::connect(config_for(desk, std::nullopt, c.allow_live), options);
        if (c.error.empty()) {
            EXPECT_TRUE(session.ok()) << session.error().display();
        } else {
            ASSERT_FALSE(session.ok());
            EXPECT_EQ(session.error().kind(), ErrorKind::LiveAccountGuard);
            EXPECT_EQ(session.error().display(), c.error);
            // The guard acts after the stream was opened, so a refused connect has to close it
            // again. The desk notices the close on its own time, hence the wait.
            EXPECT_TRUE(desk.wait_for([](const auto& r) { return r.stream_closes == 1; }));
        }
    }
}

// The stream is gone when the route is to be written: the route goes over REST, and a failed
// REST write only warns.
TEST(Connect, RouteFallsBackToRest) {
    // The answer to the REST write is the sole difference between the two rounds, and the outcome
    // expected of connect is the same.
    for (int put_status : {200, 500}) {
        SCOPED_TRACE(put_status);
        ScriptedDesk desk;
        desk.frames_on_open = [](int) {
            return std::vector<std::string>{
                frame(R"({"type":"CMEG_DEFAULT_BROKERAGE_ROUTING","body":{"defaultRoutes":{"DX1":{"STOCK":"ROUTE9"}}}})") +
                frame(accounts_message("DX1"))};
        };
        // The desk drops the stream after the switch, which leaves connect without a stream when
        // it comes to store the route.
        desk.close_after_switch = true;
        desk.settings_put_status = put_status;
        desk.start();
        auto session = dxtrade::connect(config_for(desk, "DX1"), fast_options());
        ASSERT_TRUE(session.ok()) << session.error().display();
        // The handle keeps the route in both rounds, even when the server answered the write with
        // 500.
        EXPECT_EQ(dx(*session).default_stock_route, "ROUTE9");
        auto puts = desk.calls_to("PUT", "/api/users/settings");
        ASSERT_EQ(puts.size(), 1u);
        // Over REST the settings object is the whole body, without the "type" and "body" wrapping
        // used on the stream.
        EXPECT_EQ(puts[0].body, R"({"settings":{"DEFAULT_ORDER_ROUTE_DX1 STOCK":"ROUTE9"}})");
        EXPECT_EQ(header(puts[0], "Content-Type"), "application/json; charset=UTF-8");
        EXPECT_EQ(header(puts[0], "X-CSRF-Token"), "tok-123");
        // The write follows the switch, so the ACCOUNT cookie is among those sent.
        EXPECT_EQ(header(puts[0], "Cookie"), "ACCOUNT=DX1; DXSID=login-secret; JSESSIONID=page-secret");
        // This request has its own header set: the switch sends an Origin, this one must not.
        EXPECT_FALSE(header(puts[0], "Origin"));
        EXPECT_FALSE(header(puts[0], "X-Requested-With"));
    }
}

// A route the user stored already is left alone.
TEST(Connect, StoredUserRouteIsKept) {
    ScriptedDesk desk;
    desk.frames_on_open = [](int) {
        return std::vector<std::string>{
            frame(R"({"type":"USER_SETTINGS","body":{"settings":{"DEFAULT_ORDER_ROUTE_DX1 STOCK":"MINE"}}})") +
            frame(accounts_message("DX1"))};
    };
    desk.start();
    auto session = dxtrade::connect(config_for(desk, "DX1"), fast_options());
    ASSERT_TRUE(session.ok()) << session.error().display();
    // The handle has no value here, neither the user's "MINE" nor the "SMART" used when no route
    // is known. The two checks below confirm that nothing was written on the stream or over REST.
    EXPECT_FALSE(dx(*session).default_stock_route);
    EXPECT_TRUE(desk.record().stream_texts.empty());
    EXPECT_TRUE(desk.calls_to("PUT", "/api/users/settings").empty());
}

TEST(Connect, OverTlsWithATestAuthority) {
    const auto& certs = tallyvox::testing::test_ca();
    ScriptedDesk desk;
    desk.frames_on_open = [](int) { return std::vector<std::string>{frame(accounts_message("DX1"))}; };
    desk.start(certs.cert(), certs.key());
    // Makes sure the desk really serves TLS. Over plain HTTP the rest of the test would pass
    // without checking any certificate.
    ASSERT_EQ(desk.base_url().rfind("https://", 0), 0u);

    auto options = fast_options();
    // The desk's certificate is accepted because its test authority is named here. The second half
    // of the test leaves this option out.
    options.ca_file = certs.ca();
    auto session = dxtrade::connect(config_for(desk, "DX1"), options);
    ASSERT_TRUE(session.ok()) << session.error().display();
    EXPECT_EQ(session->state.current_account_id(), "DX1");
    EXPECT_EQ(desk.record().upgrades.size(), 1u);

    // Without the authority the server is not trusted.
    ScriptedDesk untrusted;
    untrusted.start(certs.cert(), certs.key());
    auto refused = dxtrade::connect(config_for(untrusted, "DX1"), fast_options());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), ErrorKind::HttpError);
    // Certificate checking fails during the TLS handshake, before any HTTP request is sent, so the
    // desk has recorded no calls.
    EXPECT_TRUE(untrusted.record().calls.empty());
}
