// The short-locate operations against the simulated desk: every outcome of the exchange, its
// error text and its time-stamped lines.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/core/dxtrade/sim_fixture.hpp"

namespace tallyvox::testing {
namespace {

using nlohmann::json;
using sim::DeskAnswer;

// Lets one table drive the three operations: path_of says where to script the answer and run makes
// the matching client call. A new step needs a case in both.
enum class Step { Issue, Accept, Decline };

const char* path_of(Step step) {
    switch (step) {
        case Step::Issue: return "/api/shortlocate/issue";
        case Step::Accept: return "/api/shortlocate/accept";
        case Step::Decline: return "/api/shortlocate/decline";
    }
    return "";
}

// The arguments are fixed because the table scripts the answer for the path beforehand, so the
// outcome depends on that answer and not on the symbol or the id.
Result<void> run(dxtrade::DxTradeHandle& handle, Step step) {
    switch (step) {
        case Step::Issue: return handle.request_short_locate("GME", 100, "SIMLOC");
        case Step::Accept: return handle.accept_short_locate("5001");
        case Step::Decline: return handle.decline_short_locate("5001");
    }
    return Result<void>::success();
}

bool has(const std::string& log, const std::string& part) { return log.find(part) != std::string::npos; }

// error has three meanings: absent expects success, a non-empty text must match exactly, and an
// empty text checks just the fixed start, for a failure whose remaining words come from the HTTP
// client. lines and absent are plain substring searches over the captured log.
struct OutcomeCase {
    const char* name;
    Step step;
    DeskAnswer answer;
    std::optional<std::string> error;  // exact HttpError text; absent = success
    std::vector<std::string> lines;    // must appear (as line ends of time-stamped lines)
    std::vector<std::string> absent;   // must not appear
};

TEST(ShortLocate, OutcomesOfTheFailureTable) {
    // The body is 2024 bytes: 22 before the padding, 2000 of padding and 2 to close it. The cut
    // therefore falls inside the padding, after 478 of its characters.
    std::string long_body = R"({"status":"OK","pad":")" + std::string(2000, 'p') + "\"}";
    std::string html = "<html><body><h1>Internal Server Error</h1></body></html>";
    // With status 200, a top-level "status" of exactly "FAILED" or "ERROR" is a refusal, and a
    // missing message reads "unknown error"; other case, a number, an array or plain text count as
    // success. With an error status the text comes from a non-empty "message", then from "error",
    // and otherwise from the client. The prefix tells the two apart: "Short locate issue rejected:
    // " for a refusal inside a 200, a bare "REJECTED: " for an error status. In the long-body row
    // the newline after the 500 characters is what proves the cut, since an uncut line would
    // contain the same start.
    const OutcomeCase cases[] = {
        {"issue accepted", Step::Issue, {200, R"({"status":"OK"})"}, {},
         {R"([sls] issue response (200): {"status":"OK"})"}, {"REJECTED"}},
        {"issue refused with a message", Step::Issue, {200, R"({"status":"FAILED","message":"no inventory"})"},
         "Short locate issue rejected: no inventory",
         {R"([sls] issue response (200): {"status":"FAILED","message":"no inventory"})",
          "[sls] issue REJECTED by server: no inventory"},
         {}},
        {"issue refused without a message", Step::Issue, {200, R"({"status":"ERROR"})"},
         "Short locate issue rejected: unknown error", {"[sls] issue REJECTED by server: unknown error"}, {}},
        {"accept refused writes no REJECTED line", Step::Accept, {200, R"({"status":"FAILED"})"},
         "Short locate accept rejected: unknown error", {R"([sls] accept response (200): {"status":"FAILED"})"},
         {"REJECTED by server"}},
        {"lower-case failed is a success", Step::Accept, {200, R"({"status":"failed","message":"x"})"}, {}, {}, {}},
        {"numeric status is a success", Step::Decline, {200, R"({"status":1})"}, {}, {}, {}},
        {"array is a success", Step::Decline, {200, R"([{"status":"FAILED"}])"}, {}, {}, {}},
        {"plain text is a success", Step::Accept, {200, "done"}, {}, {"[sls] accept response (200): done"}, {}},
        {"error status, message wins", Step::Decline, {400, R"({"message":"too late","error":"bad id"})"},
         "REJECTED: too late",
         {R"([sls] HTTP 400 response body: {"message":"too late","error":"bad id"})",
          R"(body={"message":"too late","error":"bad id"})"},
         {}},
        {"error status, empty message gives way to error", Step::Decline, {400, R"({"message":"","error":"bad id"})"},
         "REJECTED: bad id", {}, {}},
        {"error status, html page", Step::Accept, {500, html, {{"Content-Type", "text/html"}}}, "",
         {"[sls] HTTP 500 response body: " + html, "[sls] accept FAILED: "}, {"REJECTED"}},
        {"long body cut to 500 characters", Step::Issue, {200, long_body}, {},
         {"[sls] issue response (200): " + long_body.substr(0, 500) + "\n"}, {}},
    };
    // A new desk and handle for each row keep a scripted answer or a received cookie from reaching
    // the next one. Capture starts after both exist, so the log holds what the operation itself
    // wrote.
    for (const auto& c : cases) {
        TradingSim sim;
        auto handle = sim.handle();
        sim.desk().script(path_of(c.step), c.answer);
        ::testing::internal::CaptureStderr();
        auto result = run(*handle, c.step);
        std::string log = ::testing::internal::GetCapturedStderr();
        if (!c.error) {
            // The streamed part is evaluated only if the check fails, so error() is not called on
            // a successful result.
            EXPECT_TRUE(result.ok()) << c.name << ": " << result.error().display();
        } else {
            ASSERT_FALSE(result.ok()) << c.name;
            EXPECT_EQ(result.error().kind(), ErrorKind::HttpError);
            // This branch spells out "accept" and the html body, so a row with an empty error text
            // has to be an Accept row answered with that page.
            if (c.error->empty()) {
                // The client's own text for the status follows the fixed start.
                EXPECT_EQ(result.error().text().rfind("Short locate accept failed: ", 0), 0u) << result.error().text();
                // The client's part must not be empty. The same words are then expected in the
                // log, between "accept FAILED: " and " body=".
                EXPECT_GT(result.error().text().size(), std::string("Short locate accept failed: ").size());
                EXPECT_TRUE(has(log, "[sls] accept FAILED: " +
                                         result.error().text().substr(std::string("Short locate accept failed: ").size()) +
                                         " body=" + html + "\n"))
                    << log;
            } else {
                EXPECT_EQ(result.error().text(), *c.error) << c.name;
            }
        }
        for (const auto& line : c.lines) EXPECT_TRUE(has(log, line)) << c.name << "\n" << log;
        for (const auto& line : c.absent) EXPECT_FALSE(has(log, line)) << c.name << "\n" << log;
        // Checked on each row, refused and failed ones included, because the lines written differ
        // with the outcome.
        EXPECT_FALSE(has(log, "s3cr3t")) << "a cookie value reached the log";
    }
}

// When no answer arrives, the client's description of the failure must appear unchanged in three
// places: the returned error, the connection line and the FAILED line.
TEST(ShortLocate, NoAnswerAtAll) {
    // A fresh connection dropped unanswered, then a server that never answers.
    const DeskAnswer::Fault faults[] = {DeskAnswer::Fault::Reset, DeskAnswer::Fault::Stall};
    for (auto fault : faults) {
        TradingSim sim;
        auto handle = sim.handle(std::string("ACC1"), std::chrono::milliseconds(1000));
        // The 200 does not make this a success: with the fault set, the operation must still fail.
        sim.desk().script("/api/shortlocate/issue", {200, "", {}, fault});
        ::testing::internal::CaptureStderr();
        auto result = handle->request_short_locate("GME", 100, "");
        std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(result.ok());
        std::string prefix = "Short locate issue failed: ";
        // rfind from position 0 can match only at the start, so this is a starts-with test. It
        // must stop the test on failure, because the next line cuts the prefix off by its length.
        ASSERT_EQ(result.error().text().rfind(prefix, 0), 0u) << result.error().text();
        std::string client_text = result.error().text().substr(prefix.size());
        EXPECT_TRUE(has(log, "] [sls] Non-HTTP error (connection/timeout): " + client_text + "\n")) << log;
        // Nothing was received, so the line ends right after "body=".
        EXPECT_TRUE(has(log, "] [sls] issue FAILED: " + client_text + " body=\n")) << log;
    }
}

TEST(ShortLocate, QueriesCookiesAndLines) {
    TradingSim sim;
    auto handle = sim.handle(std::nullopt);
    {
        // Starts from an empty jar, which is what gives the [""] and len=0 expected below. The
        // lock sits in its own block so that it is released before the request, which adds cookies
        // to the same jar.
        std::lock_guard lock(handle->cookies->mutex);
        handle->cookies->jar = dxtrade::CookieJar();
    }
    sim.desk().script("/api/shortlocate/issue",
                      {200, R"({"status":"OK"})",
                       {{"Set-Cookie", "dxsid=abc; Path=/; HttpOnly"}, {"Set-Cookie", "noequals; Path=/"},
                        {"Set-Cookie", " lb = node2 ; Secure"}}});
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(handle->request_short_locate("BRK B", 100, "ignored").ok());
    std::string log = ::testing::internal::GetCapturedStderr();
    // No account id was given, yet the accountId parameter is still sent, with an empty value. The
    // space in the symbol becomes %20, and the third argument appears nowhere in the address.
    std::string url = sim.base_url() + "/api/shortlocate/issue?accountId=&symbol=BRK%20B&quantity=100";
    EXPECT_EQ(sim.calls_to("/api/shortlocate/issue").at(0).target, url.substr(sim.base_url().size()));
    EXPECT_EQ(sim.calls_to("/api/shortlocate/issue").at(0).body, "");
    EXPECT_TRUE(has(log, "] [sls] POST " + url + " (issue)\n")) << log;
    EXPECT_TRUE(has(log, "] [sls] Cookie keys: [\"\"] (len=0)\n")) << log;
    // Counts the Set-Cookie headers received, not the cookies stored: "noequals" is one of the 3,
    // but the jar holds 2 afterwards.
    EXPECT_TRUE(has(log, "] [sls] issue Set-Cookie received: 3 cookies updated\n")) << log;
    // Every log line here is time-stamped: "[YYYY-MM-DD HH:MM:SS.mmm] [sls] ...".
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        std::string line = log.substr(start, end - start);
        // The stamp is 23 characters after the opening bracket, so the closing bracket is at index
        // 24 and the next 8 characters are "] [sls] ". A line too short for that is compared
        // whole, which fails and prints it.
        EXPECT_EQ(line.size() > 26 ? line.substr(24, 8) : line, "] [sls] ") << line;
        start = end + 1;
    }
    {
        std::lock_guard lock(handle->cookies->mutex);
        EXPECT_EQ(handle->cookies->jar.size(), 2u);
        EXPECT_EQ(*handle->cookies->jar.find("lb"), "node2");
    }

    // Accept and decline name the id differently; an error answer's cookies are kept too.
    handle->account_id->id = "ACC 1";
    sim.desk().script("/api/shortlocate/decline", {404, "gone", {{"Set-Cookie", "dxsid=renewed"}}});
    ::testing::internal::CaptureStderr();
    (void)handle->accept_short_locate("5001&x=1");
    (void)handle->decline_short_locate("5001");
    log = ::testing::internal::GetCapturedStderr();
    // The & and = inside the id must be escaped as %26 and %3D, or the server would read a second
    // parameter x.
    EXPECT_EQ(sim.calls_to("/api/shortlocate/accept").at(0).target,
              "/api/shortlocate/accept?accountId=ACC%201&shortLocateOrderId=5001%26x%3D1");
    EXPECT_EQ(sim.calls_to("/api/shortlocate/decline").at(0).target,
              "/api/shortlocate/decline?accountId=ACC%201&locateId=5001");
    // The length is that of the whole Cookie header: "dxsid=abc; lb=node2" is 9 + 2 + 8 = 19. It
    // is logged when a request is sent, so the renewed dxsid from the decline answer does not
    // count yet.
    EXPECT_TRUE(has(log, R"(] [sls] Cookie keys: ["dxsid", "lb"] (len=19))")) << log;
    std::lock_guard lock(handle->cookies->mutex);
    EXPECT_EQ(*handle->cookies->jar.find("dxsid"), "renewed");
}

// Follows one locate through the desk's own logic instead of scripted answers: the request, a tick
// that brings the offer, then the accept that fills it.
TEST(ShortLocate, TheDeskOffersAndFills) {
    TradingSim sim;
    auto handle = sim.handle();
    ASSERT_TRUE(handle->request_short_locate("GME", 100, "SIMLOC").ok());
    sim.desk().tick();
    std::string id;
    // The order id is known only from the published messages. If several offers match, the last
    // one is kept, and the number is turned into text because the accept call takes a string.
    for (const auto& m : sim.published()) {
        if (m.type == "SHORT_LOCATE_ORDER" && m.body[0]["state"] == "LOCATE_OFFER_RECEIVED") {
            id = std::to_string(m.body[0]["orderId"].get<int64_t>());
        }
    }
    // Without an offer the rest means nothing, so the test ends here instead of accepting an empty
    // id.
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(handle->accept_short_locate(id).ok());
    EXPECT_EQ(sim.published().back().body[0]["state"], "LOCATE_FILLED");
    // A second accept of the same offer is refused inside a success answer.
    auto again = handle->accept_short_locate(id);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().text(), "Short locate accept rejected: No open offer (state LOCATE_FILLED)");
    // An unknown id gives the bare "REJECTED: " form, the one the table shows for an error status,
    // unlike the second accept above.
    auto unknown = handle->decline_short_locate("999");
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().text(), "REJECTED: No locate 999 for this account");
}

}  // namespace
}  // namespace tallyvox::testing
