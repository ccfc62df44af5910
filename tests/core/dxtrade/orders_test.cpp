// The DXtrade order operations against the simulated desk: what goes on the wire, what comes back.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/debug.hpp"
#include "tests/core/dxtrade/sim_fixture.hpp"

namespace tallyvox::testing {
namespace {

using nlohmann::json;
using sim::DeskAnswer;

// The body with its random requestId checked and replaced by "R".
std::string without_request_id(const std::string& body, const std::string& suffix_pattern) {
    // Parsing and dumping puts the keys in sorted order, so the expected bodies are written with
    // sorted keys and do not depend on the order used on the wire.
    json parsed = json::parse(body);
    std::string id = parsed.at("requestId");
    // The number in the middle is 1000 to 9999, and the suffix is given by the caller: orders
    // carry the tracking id there. regex_match has to cover the whole id, so extra text at either
    // end fails too.
    EXPECT_TRUE(std::regex_match(id, std::regex("gwt-uid-[1-9][0-9]{3}-" + suffix_pattern))) << id;
    parsed["requestId"] = "R";
    return parsed.dump();
}

// The quantity is given without a sign; the expected body shows the sign that the side adds. An
// empty limit, stop or instrument_id must leave its field out of the body.
struct OrderCase {
    const char* name;
    const char* side;
    const char* type;
    double quantity;
    std::optional<double> limit, stop;
    std::optional<std::string> effect, instrument_id;
    const char* body;  // with requestId "R"
};

// Every order goes out as two requests with one body: a pre-check for its margin effect and the
// order itself. The test places orders through the handle and then reads both requests from the
// simulator's list of calls.
TEST(PlaceOrder, PreCheckBesideTheSameBody) {
    TradingSim sim;
    sim.desk().set_quote("AAPL", 100.00, 100.02);
    auto handle = sim.handle();
    // A sale turns 100 into -100 and 0.5 into -0.5, and a whole quantity is written without a
    // decimal point while prices keep theirs. With no effect given the leg is OPENING. The
    // instrument id "12345" is sent as a number.
    const OrderCase cases[] = {
        {"sell 100", "SELL", "MARKET", 100, {}, {}, {}, {},
         R"({"accountId":"ACC1","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],)"
         R"("orderSide":"SELL","orderType":"MARKET","quantity":-100,"requestId":"R","timeInForce":"DAY"})"},
        {"sell half a share", "SELL", "MARKET", 0.5, {}, {}, {}, {},
         R"({"accountId":"ACC1","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],)"
         R"("orderSide":"SELL","orderType":"MARKET","quantity":-0.5,"requestId":"R","timeInForce":"DAY"})"},
        {"stop limit", "BUY", "STOP_LIMIT", 10, 10.0, 9.5, std::string("CLOSING"), std::string("12345"),
         R"({"accountId":"ACC1","legs":[{"instrumentId":12345,"positionEffect":"CLOSING","ratioQuantity":1,"symbol":"AAPL"}],)"
         R"("limitPrice":10.0,"orderSide":"BUY","orderType":"STOP_LIMIT","quantity":10,"requestId":"R","stopPrice":9.5,)"
         R"("timeInForce":"DAY"})"},
    };
    for (const auto& c : cases) {
        // The simulator keeps the calls of earlier cases, so this case's two are found by counting
        // from here.
        size_t before = sim.calls().size();
        auto answer = handle->place_order("AAPL", from_page_word<Side>(c.side), from_page_word<OrderType>(c.type),
                                          c.quantity, c.limit, c.stop, TimeInForce::Day, c.effect,
                                          c.instrument_id);
        ASSERT_TRUE(answer.ok()) << c.name << ": " << answer.error().display();
        // place_order can return before the pre-check has arrived. Counting the calls without this
        // wait could find just one.
        handle->prechecks->wait_until_idle();
        auto calls = sim.calls();
        // An ASSERT, because the next lines index both calls.
        ASSERT_EQ(calls.size(), before + 2) << c.name;
        // The two go out side by side; either may reach the server first.
        const bool precheck_first = calls[before].target == "/api/prospectiveMetrics/orders/single";
        const auto& precheck = calls[precheck_first ? before : before + 1];
        const auto& order = calls[precheck_first ? before + 1 : before];
        EXPECT_EQ(precheck.method, "POST");
        EXPECT_EQ(precheck.target, "/api/prospectiveMetrics/orders/single");
        EXPECT_EQ(order.target, "/api/orders/single");
        // The raw texts are compared, so the random requestId must be the same in both requests.
        EXPECT_EQ(precheck.body, order.body) << c.name;
        EXPECT_EQ(without_request_id(order.body, kTrackingId), c.body) << c.name;
        EXPECT_EQ(order.header("X-Atmosphere-tracking-id"), kTrackingId);
        EXPECT_EQ(order.cookie("JSESSIONID"), "s3cr3t");
        // The answer is the server's text: the desk's order id.
        EXPECT_TRUE(json::parse(*answer).contains("orderId")) << *answer;
    }
}

TEST(PlaceOrder, RouteAndMissingAccount) {
    TradingSim sim;
    // No account is chosen, which the body shows as an empty accountId and not as a missing field.
    auto handle = sim.handle(std::nullopt);
    handle->default_stock_route = "SMART";
    // The desk knows no empty account and refuses; the body is what counts here.
    (void)handle->place_order("AAPL", Side::Buy, OrderType::Limit, 100, {}, {}, TimeInForce::Gtc, {},
                              std::string("AAPL"));
    // The default route appears under additionalParameters. The instrument id "AAPL" is not a
    // number and is left out of the leg, and a limit order without a limit price has no limitPrice
    // field.
    EXPECT_EQ(without_request_id(sim.calls_to("/api/orders/single").at(0).body, kTrackingId),
              R"({"accountId":"","additionalParameters":{"DXBRO_ROUTING":"SMART"},)"
              R"("legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],)"
              R"("orderSide":"BUY","orderType":"LIMIT","quantity":100,"requestId":"R","timeInForce":"GTC"})");
}

// The pre-check is only advice, so no outcome of it may change the order's. The cases are an error
// page, text that is not JSON, a field of the wrong kind, an answer of five million bytes and a
// dropped connection.
TEST(PlaceOrder, ABadPreCheckNeverStopsTheOrder) {
    const DeskAnswer prechecks[] = {
        {500, "<html><body>Internal Server Error</body></html>", {{"Content-Type", "text/html"}}},
        {200, "not json"},
        {200, R"({"resultingBP":"lots"})"},
        {200, std::string(5'000'000, 'x')},
        {200, "", {}, DeskAnswer::Fault::Reset},
    };
    for (const auto& p : prechecks) {
        // A new simulator for each case, so that the count of orders below starts from zero.
        TradingSim sim;
        sim.desk().script("/api/prospectiveMetrics/orders/single", p);
        auto answer =
            sim.handle()->place_order("AAPL", Side::Buy, OrderType::Market, 1, {}, {}, TimeInForce::Day, {}, {});
        // Only the first 40 characters are printed, to keep the five-million-byte answer out of a
        // failure message.
        EXPECT_TRUE(answer.ok()) << p.status << " " << p.body.substr(0, 40);
        EXPECT_EQ(sim.calls_to("/api/orders/single").size(), 1u);
    }
}

// A pre-check that never answers does not hold the order at all: the order is answered while the
// pre-check still waits, and the pre-check's failure is logged once its own limit has passed.
TEST(PlaceOrder, AHangingPreCheckNeverHoldsTheOrder) {
    TradingSim sim;
    auto handle = sim.handle(std::string("ACC1"), std::chrono::seconds(30));
    // Checks the built-in limit before the test replaces it with a longer one.
    EXPECT_EQ(handle->precheck_limit, std::chrono::milliseconds(1500));
    // Far longer than an order takes even on a loaded machine, so the order's answer is sure to
    // come first; a pre-check awaited before the order would put its failure line first.
    handle->precheck_limit = std::chrono::seconds(5);
    sim.desk().script("/api/prospectiveMetrics/orders/single", {200, "", {}, DeskAnswer::Fault::Stall});
    ::testing::internal::CaptureStderr();
    auto answer = handle->place_order("AAPL", Side::Buy, OrderType::Market, 1, {}, {}, TimeInForce::Day, {}, {});
    // Writes a marker into the same captured log, so the order of the two events can be read from
    // their positions in the text.
    log_line("[test] the order was answered");
    // The pre-check's failure line has to be written before the capture ends, or it would be
    // missing from the log.
    handle->prechecks->wait_until_idle();
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(answer.ok()) << answer.error().display();
    EXPECT_EQ(sim.calls_to("/api/orders/single").size(), 1u);
    const auto answered = log.find("[test] the order was answered");
    const auto failed = log.find("[order] pre-check failed (continuing): ");
    // Checked before the comparison, because npos is the largest possible position and would make
    // the next line pass without any failure line.
    ASSERT_NE(failed, std::string::npos) << log;
    EXPECT_LT(answered, failed) << log;
    EXPECT_NE(log.find("[order] POST " + sim.base_url() + "/api/orders/single (order)\n"), std::string::npos) << log;
}

// Pre-checks that hang hold their senders; those behind them wait, up to a bound, and one more
// is not sent but said so. Going away drops the waiting ones and does not wait for them.
TEST(MarginPrechecks, WaitingPreChecksAreBoundedAndDroppedAtTheEnd) {
    TradingSim sim;
    const std::string path = "/api/prospectiveMetrics/orders/single";
    // Six more than the senders and the waiting line can hold together, so at least six have to be
    // refused.
    const size_t sent = dxtrade::MarginPrechecks::kSenders + dxtrade::MarginPrechecks::kMaxWaiting + 6;
    // One stalled answer for every pre-check, so that no sender gets free quickly by receiving a
    // normal reply.
    for (size_t i = 0; i < sent; ++i) sim.desk().script(path, {200, "", {}, DeskAnswer::Fault::Stall});
    auto client = std::make_shared<net::HttpClient>();
    ::testing::internal::CaptureStderr();
    {
        // Lives in its own block so that its destructor has run before the log is read.
        dxtrade::MarginPrechecks prechecks;
        for (size_t i = 0; i < sent; ++i) {
            prechecks.send({client, sim.base_url() + path, {}, "{}", std::chrono::seconds(2)});
        }
    }
    std::string log = ::testing::internal::GetCapturedStderr();
    size_t refused = 0;
    for (size_t at = log.find("pre-checks are still waiting to go out; this one is not sent"); at != std::string::npos;
         at = log.find("pre-checks are still waiting to go out; this one is not sent", at + 1)) {
        ++refused;
    }
    // However many the senders had taken when the last ones came.
    EXPECT_GE(refused, 6u) << log;
    // If every sender has taken one pre-check by the time the line fills up, exactly 6 are
    // refused. If none has taken any yet, only kMaxWaiting fit and 6 plus kSenders are refused.
    // Thread timing decides where between the two the count falls.
    EXPECT_LE(refused, 6u + dxtrade::MarginPrechecks::kSenders) << log;
    // A sender is held by its first stalled request, and what was still waiting is dropped at the
    // end, so the server sees at most one request per sender.
    EXPECT_LE(sim.calls_to(path).size(), dxtrade::MarginPrechecks::kSenders);
}

// Places two orders, the first with a normal pre-check and the second with a refused one, and
// looks for the log lines of both in one captured text.
TEST(PlaceOrder, PreCheckLines) {
    TradingSim sim;
    sim.desk().set_quote("AAPL", 100.00, 100.02);
    auto handle = sim.handle();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(handle->place_order("AAPL", Side::Buy, OrderType::Limit, 10, 100.0, {}, TimeInForce::Day, {}, {}).ok());
    handle->prechecks->wait_until_idle();
    // Scripted only after the first pre-check is done; any earlier, the first one could take this
    // 503 and its result line would be missing.
    sim.desk().script("/api/prospectiveMetrics/orders/single", {503, "busy"});
    ASSERT_TRUE(handle->place_order("AAPL", Side::Buy, OrderType::Limit, 10, 100.0, {}, TimeInForce::Day, {}, {}).ok());
    handle->prechecks->wait_until_idle();
    std::string log = ::testing::internal::GetCapturedStderr();
    std::string base = sim.base_url();
    EXPECT_NE(log.find("[order] payload: {\"accountId\":\"ACC1\""), std::string::npos) << log;
    EXPECT_NE(log.find("[order] POST " + base + "/api/prospectiveMetrics/orders/single (pre-check)\n"),
              std::string::npos);
    // 400,000 buying power less 1,000 for the order.
    EXPECT_NE(log.find("[order] pre-check: resultingBP=399000.00, estimatedBPEffect=-1000.0000, PDT=false\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[order] pre-check failed (continuing): "), std::string::npos) << log;
    EXPECT_NE(log.find("[order] POST " + base + "/api/orders/single (order)\n"), std::string::npos);
    // This is the session cookie's value that the first PlaceOrder test finds on the wire. The
    // requests are logged, but it must not be.
    EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << "a cookie value reached the log";
}

// A failed order is reported with the status, the URL and the server's whole answer, so that the
// caller can show the reason for the refusal.
TEST(PlaceOrder, FailedOrderRequests) {
    TradingSim sim;
    // The short limit is what ends the stalled case, which would otherwise hold the test.
    auto handle = sim.handle(std::string("ACC1"), std::chrono::milliseconds(1500));
    std::string url = sim.base_url() + "/api/orders/single";
    // Three million characters, to show that a long answer is not cut in the error text.
    std::string huge(3'000'000, 'e');
    struct Case {
        DeskAnswer answer;
        std::string display_start;  // the whole text when exact
        bool exact;
    } cases[] = {
        {{400, R"({"message":"bad order"})"}, "HTTP error: HTTP 400 from " + url + R"(: {"message":"bad order"})", true},
        {{502, "<html>Bad Gateway</html>", {{"Content-Type", "text/html"}}},
         "HTTP error: HTTP 502 from " + url + ": <html>Bad Gateway</html>", true},
        {{500, huge}, "HTTP error: HTTP 500 from " + url + ": " + huge, true},
        {{200, "", {}, DeskAnswer::Fault::Stall}, "HTTP error: ", false},
    };
    for (const auto& c : cases) {
        sim.desk().script("/api/orders/single", c.answer);
        auto answer = handle->place_order("AAPL", Side::Buy, OrderType::Market, 1, {}, {}, TimeInForce::Day, {}, {});
        ASSERT_FALSE(answer.ok()) << c.answer.status;
        EXPECT_EQ(answer.error().kind(), ErrorKind::HttpError);
        if (c.exact) {
            EXPECT_EQ(answer.error().display(), c.display_start);
        } else {
            // rfind with position 0 tests for a prefix. The rest of the text is left open, as it
            // comes from the transport and not from the server.
            EXPECT_EQ(answer.error().display().rfind(c.display_start, 0), 0u) << answer.error().display();
            // The script names status 200 but no answer arrives, so the error must not claim that
            // one did.
            EXPECT_EQ(answer.error().display().find("HTTP 200"), std::string::npos);
        }
    }
}

// An order connection dropped after the server read the request must not be sent again: the
// server may have taken the order. Disabled until the HTTP client stops resending a request
// whose reused connection died unanswered (libcurl rewinds and resends the body).
TEST(PlaceOrder, ADroppedOrderIsNeverSentTwice) {
    TradingSim sim;
    auto handle = sim.handle();
    sim.desk().script("/api/orders/single", {200, "", {}, DeskAnswer::Fault::Reset});
    auto answer = handle->place_order("AAPL", Side::Buy, OrderType::Market, 1, {}, {}, TimeInForce::Day, {}, {});
    EXPECT_FALSE(answer.ok());
    EXPECT_EQ(sim.calls_to("/api/orders/single").size(), 1u);
}

// Four threads share one handle and place 25 orders each. Mixing up state between them would show
// as a wrong symbol, a lost quantity or a repeated one.
TEST(PlaceOrder, ConcurrentCallersEachGetTheirOwnOrder) {
    TradingSim sim;
    auto handle = sim.handle();
    const char* symbols[] = {"AAPL", "MSFT", "TSLA", "NVDA"};
    std::vector<std::thread> callers;
    // Atomic because the four threads may add to it at the same time.
    std::atomic<int> failures{0};
    for (const char* symbol : symbols) {
        // The symbol is copied, since the loop variable changes while the thread runs. The rest is
        // captured by reference, which holds because the threads are joined before those objects
        // go away.
        callers.emplace_back([&, symbol] {
            for (int i = 1; i <= 25; ++i) {
                auto placed =
                    handle->place_order(symbol, Side::Buy, OrderType::Limit, i, 1.0, {}, TimeInForce::Day, {}, {});
                if (!placed.ok()) ++failures;
            }
        });
    }
    for (auto& t : callers) t.join();
    // The threads are finished but their pre-checks may not be, and these are counted below as
    // well.
    handle->prechecks->wait_until_idle();
    EXPECT_EQ(failures.load(), 0);
    auto orders = sim.calls_to("/api/orders/single");
    ASSERT_EQ(orders.size(), 100u);
    // Every pre-check went out too, so none was refused for lack of room.
    EXPECT_EQ(sim.calls_to("/api/prospectiveMetrics/orders/single").size(), 100u);
    // Every caller's 25 quantities arrived once, under its own symbol.
    std::map<std::string, std::set<int>> seen;
    for (const auto& call : orders) {
        json body = json::parse(call.body);
        // A set drops repeats. With 100 orders in total and 25 different quantities under each of
        // the four symbols, no quantity can have come twice.
        seen[body["legs"][0]["symbol"]].insert(body["quantity"].get<int>());
    }
    for (const char* symbol : symbols) EXPECT_EQ(seen[symbol].size(), 25u) << symbol;
}

TEST(OrderOperations, CancelCloseAndHistory) {
    TradingSim sim;
    sim.desk().set_quote("AAPL", 100.00, 100.02);
    auto handle = sim.handle();
    // The limit of 90 is below the ask of 100.02, so the buy is not filled at once and is still
    // there to cancel.
    auto placed = handle->place_order("AAPL", Side::Buy, OrderType::Limit, 5, 90.0, {}, TimeInForce::Day, {}, {});
    ASSERT_TRUE(placed.ok());
    // The desk's numeric order id is turned into text, as cancel_order takes it, and is used as
    // the order chain id.
    std::string chain = std::to_string(json::parse(*placed)["orderId"].get<int64_t>());

    // Cancel: DELETE with both values percent-encoded; the answer text is the server's.
    auto cancelled = handle->cancel_order("ACC1", chain);
    ASSERT_TRUE(cancelled.ok()) << cancelled.error().display();
    auto cancel = sim.calls_to("/api/orders/cancel").at(0);
    EXPECT_EQ(cancel.method, "DELETE");
    EXPECT_EQ(cancel.target, "/api/orders/cancel?accountId=ACC1&orderChainId=" + chain);
    EXPECT_EQ(json::parse(*cancelled)["status"], "CANCELLED");
    // Both values hold characters with a meaning in a URL. A bare & would start a new parameter,
    // and the = and / would be misread as well, so they must arrive as %26, %3D and %2F.
    auto odd = handle->cancel_order("A B&C=D", "1/2");
    ASSERT_FALSE(odd.ok());
    EXPECT_EQ(sim.calls_to("/api/orders/cancel").at(1).target,
              "/api/orders/cancel?accountId=A%20B%26C%3DD&orderChainId=1%2F2");
    EXPECT_EQ(odd.error().display().rfind("HTTP error: HTTP 400 from " + sim.base_url() +
                                              "/api/orders/cancel?accountId=A%20B%26C%3DD&orderChainId=1%2F2: ",
                                          0),
              0u)
        << odd.error().display();

    // History: from and to in decimal; whatever the server says, success.
    sim.desk().script("/api/orders/historyToOrders", {500, "down"});
    EXPECT_TRUE(handle->request_order_history(-5, 1700000000000).ok());
    EXPECT_TRUE(handle->request_order_history(0, 1).ok());
    auto history = sim.calls_to("/api/orders/historyToOrders");
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].method, "POST");
    EXPECT_EQ(history[0].target, "/api/orders/historyToOrders?from=-5&to=1700000000000");
    // The range travels in the query alone; the POST has an empty body.
    EXPECT_EQ(history[1].body, "");
}

TEST(OrderOperations, HistoryNeverFailsEvenWithoutAServer) {
    TradingSim sim;
    auto handle = sim.handle();
    // A port nobody listens on: connection refused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind lets the system pick a free one.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Reads back the port that the system picked. The socket never listens and is closed before
    // the first request, so connecting to that port is refused.
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // The port is kept in network byte order and has to be converted before it is printed.
    handle->base_url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    ::close(fd);
    // Success even with the connection refused, unlike the subscriptions and the order below,
    // whose callers must learn that nothing was taken.
    EXPECT_TRUE(handle->request_order_history(0, 1).ok());
    // A subscription the server never took is reported, not answered as done.
    EXPECT_FALSE(handle->subscribe_quotes({"AAPL"}).ok());
    EXPECT_FALSE(handle->subscribe_depth({"AAPL"}, {}).ok());
    EXPECT_FALSE(handle->subscribe_timeandsale({"AAPL"}, {}).ok());
    auto order = handle->place_order("AAPL", Side::Buy, OrderType::Market, 1, {}, {}, TimeInForce::Day, {}, {});
    ASSERT_FALSE(order.ok());
    EXPECT_EQ(order.error().kind(), ErrorKind::HttpError);
}

// The account belongs to the position key and is left out when none is set, where an order would
// send it as empty text.
TEST(OrderOperations, ClosePositionBodies) {
    struct Case {
        std::optional<std::string> account;
        const char* key;
    } cases[] = {
        {std::string("ACC1"), R"({"accountId":"ACC1","positionCode":"1001","symbol":"AAPL"})"},
        {std::nullopt, R"({"positionCode":"1001","symbol":"AAPL"})"},
    };
    for (const auto& c : cases) {
        TradingSim sim;
        sim.desk().set_quote("AAPL", 100.00, 100.02);
        auto handle = sim.handle(std::string("ACC1"));
        // Opens the position that is then closed; the tick after it lets the desk process the
        // order first.
        ASSERT_TRUE(
            handle->place_order("AAPL", Side::Buy, OrderType::Market, 3, {}, {}, TimeInForce::Day, {}, {}).ok());
        sim.desk().tick();
        // Changed only after the order, which needs a known account. The close reads the account
        // at the time of the call.
        handle->account_id->id = c.account;
        auto closed = handle->close_position("1001", "AAPL");
        ASSERT_TRUE(closed.ok()) << closed.error().display();
        auto call = sim.calls_to("/api/positions/close").at(0);
        json body = json::parse(call.body);
        EXPECT_EQ(body["positionKey"].dump(), c.key);
        // The suffix is a random UUID of version 4 here, not the tracking id that orders use.
        EXPECT_TRUE(std::regex_match(body["requestId"].get<std::string>(),
                                     std::regex("gwt-uid-[1-9][0-9]{3}-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                                "[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
            << body["requestId"];
        // Checked on the raw text, since the parsed copy no longer shows which field was written
        // first.
        EXPECT_EQ(call.body.find("{\"positionKey\""), 0u);
        // The desk closed the position with a market order.
        sim.desk().tick();
        // Overwritten by every POSITIONS message, so the last one decides. Starting from false
        // makes the test fail if none was published.
        bool flat = false;
        for (const auto& m : sim.published()) {
            if (m.type == "POSITIONS") flat = m.body.empty();
        }
        EXPECT_TRUE(flat);
    }
    TradingSim sim;
    // Closing a position the desk does not hold is an error for the caller, with the desk's 404
    // and the URL in the text.
    auto missing = sim.handle()->close_position("1999", "NOPE");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().display().rfind("HTTP error: HTTP 404 from " + sim.base_url() + "/api/positions/close: ", 0),
              0u);
}

}  // namespace
}  // namespace tallyvox::testing
