/*
 * Runs the simulator behind real HTTP and websocket connections and checks what a client sees of
 * it. The small client below keeps cookies and a token between steps, and the steps depend on each
 * other: the page gives the token, login gives the session cookie, the stream needs that session,
 * and REST calls need all three. Most tests script the in-process simulator through its setters
 * and then read the stream or its records. The last test starts the standalone program instead and
 * talks to it through pipes.
 */
#include "sim/dxtrade/simulator.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "core/net/http_client.hpp"
#include "core/net/websocket.hpp"

namespace tallyvox::sim {
namespace {

using namespace std::chrono_literals;
using net::HeaderList;
using net::HttpClient;
using net::WebSocket;
using nlohmann::json;

// The steps a client takes, kept small: page, login, stream, REST calls.
struct Client {
    explicit Client(const Simulator& sim) : base(sim.base_url()) {}

    std::string base;
    HttpClient http;
    // Cookies by name, so a later value replaces an earlier one.
    std::map<std::string, std::string> jar;
    // Stays empty when the page carries no token; `call` then sends it empty.
    std::string csrf;
    // Null until `open_stream` succeeds. `wait_for` uses it unchecked, so tests assert on
    // `open_stream` first.
    std::unique_ptr<WebSocket> ws;

    std::string cookie_header() const {
        std::string out;
        for (const auto& [k, v] : jar) out += (out.empty() ? "" : "; ") + k + "=" + v;
        return out;
    }
    // Keeps just the name and value of each cookie: "a=b=c; Path=/" is stored as "a" with "b=c".
    // Attributes are dropped, so a cookie is never removed from the jar by an expiry.
    void merge(const net::HttpResponse& res) {
        for (const auto& c : res.set_cookies) {
            auto pair = c.substr(0, c.find(';'));
            auto eq = pair.find('=');
            if (eq != std::string::npos) jar[pair.substr(0, eq)] = pair.substr(eq + 1);
        }
    }
    // A failed assertion in here only leaves this helper, not the calling test.
    void load_page() {
        auto page = http.get(base, {});
        ASSERT_TRUE(page.ok()) << page.error().display();
        merge(*page);
        auto at = page->body.find("name=\"csrf\"");
        if (at == std::string::npos) return;
        // The 9 is the length of `content="`, which puts `start` on the first character of the
        // token. The search begins at the name, so the content attribute has to follow it in the
        // page.
        auto start = page->body.find("content=\"", at) + 9;
        csrf = page->body.substr(start, page->body.find('"', start) - start);
    }
    // Adds the cookies of the answer to the jar, which later calls depend on. A body that is not
    // JSON gives a discarded value instead of an exception, and a failed transfer gives null.
    json login(const std::string& user, const std::string& password) {
        auto res = http.post(base + "/api/auth/login", {{"Content-Type", "application/json"}, {"Cookie", cookie_header()}},
                             json{{"password", password}, {"username", user}}.dump());
        EXPECT_TRUE(res.ok());
        if (!res.ok()) return {};
        merge(*res);
        return json::parse(res->body, nullptr, false);
    }
    // Sends the page's token unless the test passes another one. An HTTP status such as 401 still
    // counts as a completed request; only a failed transfer fails the test here. Cookies set by
    // the answer are not merged into the jar.
    net::HttpResponse call(const std::string& method, const std::string& path, std::optional<std::string> body = {},
                           std::optional<std::string> token = {}) {
        auto res = http.request(method, base + path,
                                {{"Content-Type", "application/json; charset=UTF-8"},
                                 {"X-CSRF-Token", token.value_or(csrf)},
                                 {"Cookie", cookie_header()}},
                                body);
        EXPECT_TRUE(res.ok()) << res.error().display();
        return res.ok() ? *res : net::HttpResponse{};
    }
    // Returns the error instead of asserting, so that a test can examine a refused handshake.
    Result<void> open_stream() {
        std::string url = base;
        url.replace(0, 4, "ws");
        auto opened = WebSocket::connect(url + "/client/connector?X-Atmosphere-tracking-id=0", {{"Cookie", cookie_header()}});
        if (!opened) return opened.error();
        ws = std::move(opened.value());
        return {};
    }
    // Reads frames until one carries a message of this type (bounded), answering its JSON;
    // the messages read before it go to `before` when given.
    std::optional<json> wait_for(const std::string& type, std::string* tracking_id = nullptr,
                                 std::vector<json>* before = nullptr) {
        ws->set_read_timeout(10s);
        for (int frames = 0; frames < 200; ++frames) {
            auto r = ws->read();
            // A ping, a timeout or an error ends the wait at once, so a test that provokes one
            // reads the socket directly.
            if (r.kind != net::WsRead::Kind::Text) return std::nullopt;
            std::string_view rest(r.data);
            while (!rest.empty()) {
                auto part = rest.substr(0, rest.find('|'));
                // Drops the part and its separator. The last part may have no '|' after it, and
                // `min` keeps the removal within the view.
                rest.remove_prefix(std::min(rest.size(), part.size() + 1));
                // The tracking id is recognised by its length of 36 alone, and the first one found
                // is kept.
                if (part.size() == 36 && tracking_id && tracking_id->empty()) *tracking_id = std::string(part);
                auto message = json::parse(part, nullptr, false);
                // Returning here discards whatever follows in the same frame. Parts that are not
                // JSON objects, such as the tracking id, are passed over.
                if (message.is_object() && message.value("type", "") == type) return message;
                if (before && message.is_object()) before->push_back(std::move(message));
            }
        }
        return std::nullopt;
    }
};

std::unique_ptr<Simulator> started(SimulatorOptions options = {}) {
    // Overrides the caller's rate, so no quotes mix with the messages a test waits for. A test
    // that wants quotes turns them on after the start.
    options.quote_rate = 0;
    auto sim = std::make_unique<Simulator>(options);
    auto ok = sim->start();
    EXPECT_TRUE(ok.ok()) << ok.error().display();
    return sim;
}

// The fourth case has the right credentials but is refused by the switch, so the refusal overrides
// the check. Each case starts its own simulator and carries no session or switch over.
TEST(DxTradeSimulator, LoginChecksTheCredentials) {
    struct Case {
        const char* user;
        const char* password;
        bool refuse;
        bool successful;
    };
    for (const Case& c : {Case{"trader", "secret", false, true}, Case{"trader", "wrong", false, false},
                          Case{"other", "secret", false, false}, Case{"trader", "secret", true, false}}) {
        auto sim = started();
        sim->set_refuse_login(c.refuse);
        Client client(*sim);
        client.load_page();
        json answer = client.login(c.user, c.password);
        EXPECT_EQ(answer["loginInfoTO"]["successful"], c.successful) << c.user << "/" << c.password;
        // The session cookie is handed out only on success.
        EXPECT_EQ(client.jar.count("DXTFID"), c.successful ? 1u : 0u);
    }
}

TEST(DxTradeSimulator, GzipsBodiesForClientsThatAcceptIt) {
    auto sim = started();
    HttpClient http;
    for (const char* accept : {"gzip, deflate, br, zstd", ""}) {
        auto page = http.get(sim->base_url(), {{"Accept-Encoding", accept}});
        ASSERT_TRUE(page.ok()) << page.error().display();
        EXPECT_EQ(page->header("Content-Encoding").has_value(), *accept != '\0') << accept;
        // The readable text is found in both rounds, so HttpClient has already unpacked the
        // compressed body.
        EXPECT_NE(page->body.find("name=\"csrf\""), std::string::npos) << accept;
    }
}

// The expected statuses show the order of the checks: no session gives 401, a wrong token 403 even
// though no stream is open yet, and a missing stream 409.
TEST(DxTradeSimulator, RestCallsNeedCookiesTokenAndAnOpenStream) {
    auto sim = started();
    Client client(*sim);
    client.load_page();
    ASSERT_EQ(client.csrf.size(), 36u);

    Client stranger(*sim);
    EXPECT_EQ(stranger.call("GET", "/api/users/settings").status, 401);
    client.login("trader", "secret");
    EXPECT_EQ(client.call("GET", "/api/users/settings", {}, std::string("wrong-token")).status, 403);
    EXPECT_EQ(client.call("GET", "/api/users/settings").status, 409);
    ASSERT_TRUE(client.open_stream().ok());
    // The client may finish the handshake before the simulator has counted the stream; without
    // this wait the next call could still get 409.
    ASSERT_TRUE(sim->wait_for_streams(1, 10s));
    auto settings = client.call("GET", "/api/users/settings");
    EXPECT_EQ(settings.status, 200);
    EXPECT_EQ(json::parse(settings.body)["settings"]["theme"], "dark");
    EXPECT_EQ(settings.set_cookies.size(), 1u);
    EXPECT_EQ(client.call("GET", "/api/no/such/thing").status, 404);

    client.ws->close();
    // Waits until the simulator has noticed the close, for the same reason as above.
    ASSERT_TRUE(sim->wait_for_streams(0, 10s));
    EXPECT_EQ(client.call("GET", "/api/users/settings").status, 409);
}

TEST(DxTradeSimulator, PageWithoutCsrfExpectsAnEmptyToken) {
    auto sim = started();
    // Has to come before the page is loaded, as the client takes its token from there.
    sim->set_csrf_in_page(false);
    Client client(*sim);
    client.load_page();
    EXPECT_EQ(client.csrf, "");
    client.login("trader", "secret");
    ASSERT_TRUE(client.open_stream().ok());
    ASSERT_TRUE(sim->wait_for_streams(1, 10s));
    EXPECT_EQ(client.call("GET", "/api/users/settings").status, 200);
}

TEST(DxTradeSimulator, StreamNeedsALoggedInSession) {
    auto sim = started();
    Client client(*sim);
    client.load_page();
    auto refused = client.open_stream();
    ASSERT_FALSE(refused.ok());
    // The stream is refused during the HTTP handshake, so the status shows up in the connect
    // error.
    EXPECT_NE(refused.error().text().find("401"), std::string::npos) << refused.error().text();
}

TEST(DxTradeSimulator, StreamStartsWithTrackingIdAndTheSessionTopics) {
    auto sim = started();
    Client client(*sim);
    client.load_page();
    client.login("trader", "secret");
    ASSERT_TRUE(client.open_stream().ok());
    std::string tracking;
    auto accounts = client.wait_for("ACCOUNTS", &tracking);
    ASSERT_TRUE(accounts);
    EXPECT_EQ(tracking.size(), 36u);
    EXPECT_EQ((*accounts)["body"]["currentAccount"]["paperMoney"], true);
    EXPECT_EQ((*accounts)["body"]["availableAccounts"].size(), 2u);
    // Each wait throws away the messages it passes, so this loop succeeds only if the topics
    // arrive in the order listed.
    for (const char* type : {"USER_SETTINGS", "CMEG_DEFAULT_BROKERAGE_ROUTING", "SHORT_LOCATE_DESTINATIONS",
                             "INSTRUMENTS", "ACCOUNT_METRICS", "POSITIONS", "ORDERS"}) {
        EXPECT_TRUE(client.wait_for(type)) << type;
    }
}

TEST(DxTradeSimulator, TakesSettingsAndKeepalivesOverTheSocket) {
    auto sim = started();
    Client client(*sim);
    client.load_page();
    client.login("trader", "secret");
    ASSERT_TRUE(client.open_stream().ok());
    // ORDERS is the last of the opening topics. Reading up to it makes sure that the USER_SETTINGS
    // awaited below is the reply to the save and not the one sent at the start.
    ASSERT_TRUE(client.wait_for("ORDERS"));
    ASSERT_TRUE(client.ws->send_text("X").ok());
    ASSERT_TRUE(client.ws
                    ->send_text(R"({"body":{"settings":{"DEFAULT_ORDER_ROUTE_27071 STOCK":"SMART"}},"type":"SAVE_USER_SETTINGS"})")
                    .ok());
    auto settings = client.wait_for("USER_SETTINGS");
    ASSERT_TRUE(settings);
    EXPECT_EQ((*settings)["body"]["settings"]["DEFAULT_ORDER_ROUTE_27071 STOCK"], "SMART");
    // No extra wait is needed: "X" went out on the same socket before the settings, and those have
    // been answered.
    auto texts = sim->records();
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const json& r) {
        return r["kind"] == "ws_text" && r["text"] == "X";
    }));
}

TEST(DxTradeSimulator, AccountSwitchAnswersOrRefusesAsScripted) {
    auto sim = started();
    Client client(*sim);
    client.load_page();
    client.login("trader", "secret");
    ASSERT_TRUE(client.open_stream().ok());
    ASSERT_TRUE(client.wait_for("ORDERS"));

    EXPECT_EQ(client.call("POST", "/api/accounts/switch?accountId=27072").status, 200);
    auto switched = client.wait_for("ACCOUNT_SWITCHED");
    ASSERT_TRUE(switched);
    EXPECT_EQ((*switched)["body"]["accountId"], "27072");
    EXPECT_EQ(client.call("POST", "/api/accounts/switch?accountId=99").status, 400);
    // Given without an account, the status applies to every switch. The later call that names
    // 27072 replaces it, which is why 27071 can be switched to again.
    sim->set_switch_status(403);
    auto refused = client.call("POST", "/api/accounts/switch?accountId=27071");
    EXPECT_EQ(refused.status, 403);
    EXPECT_FALSE(refused.body.empty());
    // Refusing one account leaves the others to switch to.
    sim->set_switch_status(500, "27072");
    EXPECT_EQ(client.call("POST", "/api/accounts/switch?accountId=27071").status, 200);
    EXPECT_EQ(client.call("POST", "/api/accounts/switch?accountId=27072").status, 500);
}

TEST(DxTradeSimulator, StreamsQuotesForSubscribedSymbols) {
    auto sim = started();
    Client client(*sim);
    client.load_page();
    client.login("trader", "secret");
    ASSERT_TRUE(client.open_stream().ok());
    ASSERT_TRUE(client.wait_for("ORDERS"));
    sim->set_quote_rate(200);
    EXPECT_EQ(client.call("PUT", "/api/marketdata", R"({"symbolsToAdd":["MSFT"],"symbolsToRemove":[]})").status, 200);
    std::optional<json> received;
    for (int i = 0; i < 3; ++i) {
        auto quote = client.wait_for("QUOTE");
        ASSERT_TRUE(quote);
        auto& row = (*quote)["body"][0];
        EXPECT_EQ(row["symbol"], "MSFT");
        EXPECT_LT(row["bid"].get<double>(), row["ask"].get<double>());
        received = row;
    }
    // Rate 0 stops the stream at once: the last quote sent before a message pushed after it is
    // the one the simulator reports as its last.
    sim->set_quote_rate(0);
    const json last = sim->last_quotes();
    sim->push_message({{"type", "MESSAGE"}, {"body", json::array()}});
    std::vector<json> before;
    ASSERT_TRUE(client.wait_for("MESSAGE", nullptr, &before));
    // Quotes that were still on their way when the rate went to 0 are in `before`, oldest first,
    // so the last one wins. With none there, the third quote from the loop stands.
    for (const auto& m : before) {
        if (m.value("type", "") == "QUOTE") received = m["body"][0];
    }
    ASSERT_TRUE(received.has_value() && last.contains("MSFT")) << last.dump();
    EXPECT_EQ((*received)["bid"], last["MSFT"]["bid"]);
    EXPECT_EQ((*received)["ask"], last["MSFT"]["ask"]);
    EXPECT_EQ((*received)["markPrice"], last["MSFT"]["last"]);
}

TEST(DxTradeSimulator, ScriptedFramesPingsAndDrops) {
    auto sim = started();
    Client client(*sim);
    client.load_page();
    client.login("trader", "secret");
    ASSERT_TRUE(client.open_stream().ok());
    ASSERT_TRUE(client.wait_for("ORDERS"));

    sim->push_frame("not|an|envelope");
    client.ws->set_read_timeout(10s);
    // Read directly because `wait_for` would split the frame at each '|' and skip the pieces.
    EXPECT_EQ(client.ws->read().data, "not|an|envelope");
    sim->push_message({{"type", "MESSAGE"}, {"body", json::array()}});
    EXPECT_TRUE(client.wait_for("MESSAGE"));
    sim->send_ping("p1");
    EXPECT_EQ(client.ws->read().kind, net::WsRead::Kind::Ping);
    // The test sends no pong itself: WebSocket replies while reading and returns the payload it
    // was sent.
    EXPECT_TRUE(sim->wait_for_record([](const json& r) { return r["kind"] == "ws_pong" && r["payload"] == "p1"; }, 10s));
    sim->set_silent(true);
    sim->push_message({{"type", "MESSAGE"}, {"body", json::array()}});
    // A short timeout, since this read is meant to run out.
    client.ws->set_read_timeout(50ms);
    EXPECT_EQ(client.ws->read().kind, net::WsRead::Kind::Timeout);
    sim->set_silent(false);
    sim->push_frame("after silence");
    client.ws->set_read_timeout(10s);
    // The first frame after the silence is the new one, so a message pushed during the silence is
    // dropped and not held back for later.
    EXPECT_EQ(client.ws->read().data, "after silence");
    sim->drop_streams();
    EXPECT_EQ(client.ws->read().kind, net::WsRead::Kind::Error);
}

TEST(DxTradeSimulator, RecordsRequestsAsJsonLines) {
    // A writable array, because mkdtemp fills in the X characters in place.
    char dir[] = "/tmp/dxsim-record-XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir));
    SimulatorOptions options;
    options.record_file = std::string(dir) + "/record.jsonl";
    {
        // The inner scope destroys the simulator before the file is read, so its recording is
        // finished by then.
        auto sim = started(options);
        Client client(*sim);
        client.load_page();
        client.login("trader", "secret");
    }
    std::ifstream in(options.record_file);
    std::vector<json> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1]["path"], "/api/auth/login");
    // The request body is recorded as a string, hence the second parse.
    EXPECT_EQ(json::parse(lines[1]["body"].get<std::string>())["username"], "trader");
    // Headers are kept as a list of name and value pairs in the order received.
    EXPECT_EQ(lines[1]["headers"][0][0], "Host");
}

TEST(DxTradeSimulatorProgram, PrintsItsPortAndObeysStdinCommands) {
    // In each pair, index 0 is the reading end and index 1 the writing end.
    int to_child[2], from_child[2];
    ASSERT_EQ(::pipe(to_child), 0);
    ASSERT_EQ(::pipe(from_child), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child puts the pipes in place of its stdin and stdout and becomes the program. Port 0
    // lets the system choose a free port. Only a failed exec gets as far as `_exit`, which leaves
    // without running the test program's own cleanup.
    if (pid == 0) {
        ::dup2(to_child[0], 0);
        ::dup2(from_child[1], 1);
        ::close(to_child[1]);
        ::close(from_child[0]);
        ::execl(DXTRADE_SIM_PROGRAM, DXTRADE_SIM_PROGRAM, "--port", "0", "--quote-rate", "0", nullptr);
        ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    // Reads byte by byte up to the newline, which waits until the program has announced its port.
    // The parent has closed its copy of the writing end, so if the child dies the read returns 0
    // and the loop ends instead of hanging.
    std::string first;
    char ch;
    while (::read(from_child[0], &ch, 1) == 1 && ch != '\n') first += ch;
    ASSERT_EQ(first.rfind("listening 127.0.0.1:", 0), 0u) << first;
    std::string port = first.substr(first.rfind(':') + 1);

    HttpClient http;
    auto page = http.get("http://127.0.0.1:" + port + "/", {});
    ASSERT_TRUE(page.ok()) << page.error().display();
    EXPECT_NE(page->body.find("name=\"csrf\""), std::string::npos);

    const char quit[] = "quit\n";
    // Minus one leaves out the terminating zero, so exactly the five bytes of the command are
    // written.
    ASSERT_EQ(::write(to_child[1], quit, sizeof quit - 1), static_cast<ssize_t>(sizeof quit - 1));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Tells an ordinary exit from death by a signal; the exit code below has meaning only in the
    // first case.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ::close(to_child[1]);
    ::close(from_child[0]);
}

}  // namespace
}  // namespace tallyvox::sim
