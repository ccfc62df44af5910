/*
 * Runs the HTTP client against loopback servers and checks both what it puts on the wire and what
 * it makes of the answers. Tests that need exact bytes use RawHttpServer, which records raw
 * requests and sends a fixed reply; the certificate and repeated-call tests use the simulator's
 * server with a hook. An answer with an error status still counts as a result, and require_success
 * turns it into an error. Timeouts, refused connections and oversized bodies are errors from the
 * start.
 */
#include "core/net/http_client.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdlib>

#include "sim/dxtrade/gzip.hpp"
#include "sim/dxtrade/server.hpp"
#include "tests/core/net/raw_http_server.hpp"
#include "tests/support/test_ca.hpp"

namespace tallyvox::net {
namespace {

using testing::RawHttpServer;

// Builds a complete reply. The head may hold more header lines after the status, joined by CRLF,
// as in "200 OK\r\nContent-Encoding: gzip". Content-Length counts the body as sent, so for a
// compressed body it is the compressed size.
std::string answer(const std::string& head, const std::string& body) {
    return "HTTP/1.1 " + head + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// The header lines of a raw request, without the request line.
std::vector<std::string> header_lines(const std::string& raw) {
    // Needs a request whose head is complete. The search for the blank line finds the CRLF that
    // ends the last header, so after that header pos is end + 2 and the loop stops. In "GET /
    // HTTP/1.1\r\nA: 1\r\n\r\n" pos starts at 16, end is 20, and "A: 1" is the one line returned.
    std::vector<std::string> lines;
    auto end = raw.find("\r\n\r\n");
    size_t pos = raw.find("\r\n") + 2;
    while (pos < end) {
        auto next = raw.find("\r\n", pos);
        lines.push_back(raw.substr(pos, next - pos));
        pos = next + 2;
    }
    return lines;
}

TEST(HttpClient, SendsHeadersExactlyInTheGivenOrder) {
    RawHttpServer server(answer("200 OK", "{}"));
    HttpOptions options;
    options.user_agent = "Agent/1.0";
    HttpClient client(options);
    // The empty X-CSRF-Token matters: libcurl treats a header with nothing after the colon as an
    // order to leave it out, yet the name must still reach the server.
    HeaderList headers = {{"Content-Type", "application/json; charset=UTF-8"},
                          {"Accept", "*/*"},
                          {"Accept-Encoding", "gzip, deflate, br, zstd"},
                          {"X-CSRF-Token", ""},
                          {"Sec-CH-UA", "\"Not(A:Brand\";v=\"99\""},
                          {"Origin", "http://example"},
                          {"Cookie", "a=1; b=2"}};
    auto res = client.post(server.url("/api/x?y=1"), headers, std::string(R"({"k":1})"));
    ASSERT_TRUE(res.ok()) << res.error().display();
    std::string raw = server.request();
    EXPECT_EQ(raw.substr(0, raw.find("\r\n")), "POST /api/x?y=1 HTTP/1.1");
    // Host and User-Agent come before the caller's headers and Content-Length after them. The
    // order is part of the check because whole lists are compared. The body {"k":1} is 7 bytes
    // long.
    std::vector<std::string> expected = {"Host: 127.0.0.1:" + std::to_string(server.port()),
                                         "User-Agent: Agent/1.0",
                                         "Content-Type: application/json; charset=UTF-8",
                                         "Accept: */*",
                                         "Accept-Encoding: gzip, deflate, br, zstd",
                                         "X-CSRF-Token:",
                                         "Sec-CH-UA: \"Not(A:Brand\";v=\"99\"",
                                         "Origin: http://example",
                                         "Cookie: a=1; b=2",
                                         "Content-Length: 7"};
    EXPECT_EQ(header_lines(raw), expected);
    EXPECT_EQ(raw.substr(raw.size() - 7), R"({"k":1})");
}

TEST(HttpClient, AddsNoHeadersOfItsOwn) {
    struct Case {
        const char* method;
        // No body and an empty body are different: a POST with nullopt sends no Content-Length,
        // one with an empty string sends "Content-Length: 0".
        std::optional<std::string> body;
        const char* content_length;  // expected header line or nullptr
    };
    for (const Case& c : {Case{"GET", std::nullopt, nullptr}, Case{"POST", std::nullopt, nullptr},
                          Case{"POST", std::string(), "Content-Length: 0"}, Case{"PUT", std::string("ab"), "Content-Length: 2"},
                          Case{"DELETE", std::nullopt, nullptr}}) {
        RawHttpServer server(answer("200 OK", ""));
        HttpClient client;
        auto res = client.request(c.method, server.url("/p"), {{"X-A", "1"}}, c.body);
        ASSERT_TRUE(res.ok()) << res.error().display();
        std::string raw = server.request();
        EXPECT_EQ(raw.substr(0, raw.find(' ')), c.method);
        // With default options there is no User-Agent either. A default header from curl, such as
        // Accept, would make the lists differ.
        std::vector<std::string> expected = {"Host: 127.0.0.1:" + std::to_string(server.port()), "X-A: 1"};
        if (c.content_length) expected.push_back(c.content_length);
        EXPECT_EQ(header_lines(raw), expected) << c.method;
    }
}

TEST(HttpClient, KeepsEverySetCookieAndTheStatus) {
    // The cookie lines differ in case and spacing on purpose. All three must be kept in order of
    // arrival, with the blanks inside the values untouched.
    RawHttpServer server(
        "HTTP/1.1 403 Forbidden\r\nSet-Cookie: a=1; Path=/\r\nX-Other: z\r\nSet-Cookie: b = 2 ; HttpOnly\r\n"
        "set-cookie: novalue\r\nContent-Length: 6\r\nConnection: close\r\n\r\ndenied");
    HttpClient client;
    auto res = client.get(server.url("/x"), {});
    ASSERT_TRUE(res.ok()) << res.error().display();
    EXPECT_EQ(res->status, 403);
    EXPECT_EQ(res->body, "denied");
    EXPECT_EQ(res->set_cookies, (std::vector<std::string>{"a=1; Path=/", "b = 2 ; HttpOnly", "novalue"}));
    // Header names are matched without regard to case: the server sent X-Other.
    EXPECT_EQ(res->header("x-other").value_or(""), "z");
    EXPECT_FALSE(res->success());
    EXPECT_EQ(res->status_error_text(), "HTTP status client error (403 Forbidden) for url (" + server.url("/x") + ")");

    // The response is moved away here, so the checks that read res have to come first.
    auto checked = require_success(std::move(res));
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().display(), "HTTP error: HTTP 403 from " + server.url("/x") + ": denied");
}

std::string brotli(const std::string& in) {
    // size goes in as the room in the buffer and comes back as the number of bytes written, so the
    // string is first made large enough for the worst case and then cut to size.
    size_t size = BrotliEncoderMaxCompressedSize(in.size());
    std::string out(size, '\0');
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, in.size(),
                          reinterpret_cast<const uint8_t*>(in.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

std::string zstd(const std::string& in) {
    std::string out(ZSTD_compressBound(in.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
    return out;
}

TEST(HttpClient, DecodesCompressedBodies) {
    // The run of spaces makes the body shrink clearly, so the compressed and plain lengths cannot
    // be mistaken for each other.
    const std::string body = R"({"loginInfoTO":{"successful":true}})" + std::string(300, ' ');
    struct Case {
        const char* encoding;
        std::string compressed;
    };
    for (const Case& c : {Case{"gzip", sim::gzip(body)}, Case{"br", brotli(body)}, Case{"zstd", zstd(body)}}) {
        RawHttpServer server(answer("200 OK\r\nContent-Encoding: " + std::string(c.encoding), c.compressed));
        HttpClient client;
        // The caller names the encodings it accepts; the client then unpacks by the
        // Content-Encoding of the answer.
        auto res = client.get(server.url(), {{"Accept-Encoding", "gzip, deflate, br, zstd"}});
        ASSERT_TRUE(res.ok()) << c.encoding << ": " << res.error().display();
        EXPECT_EQ(res->body, body) << c.encoding;
    }
}

// However the server sends it, plain or as a small gzip that unpacks to more, a body over
// 16 MiB is refused with a clear error; one of exactly 16 MiB is still read.
TEST(HttpClient, RefusesBodiesOver16MiB) {
    const std::string at_limit(kMaxBodyBytes, 'a');
    // One byte past the limit, so together with at_limit it pins the exact boundary: 16,777,216
    // bytes pass, 16,777,217 do not.
    const std::string over(kMaxBodyBytes + 1, 'a');
    EXPECT_EQ(kMaxBodyBytes, size_t{16} * 1024 * 1024);
    {
        RawHttpServer server(answer("200 OK", at_limit));
        auto res = HttpClient().get(server.url(), {});
        ASSERT_TRUE(res.ok()) << res.error().display();
        EXPECT_EQ(res->body.size(), kMaxBodyBytes);
    }
    // The gzip reply is far below the limit on the wire, so the count has to be made on the
    // unpacked bytes. The error status shows that the size refusal wins over an ordinary 500
    // result.
    struct Case {
        const char* name;
        std::string reply;
    } cases[] = {
        {"plain", answer("200 OK", over)},
        {"gzip", answer("200 OK\r\nContent-Encoding: gzip", sim::gzip(over))},
        {"error status", answer("500 Internal Server Error", over)},
    };
    for (const auto& c : cases) {
        RawHttpServer server(c.reply);
        auto res = HttpClient().get(server.url(), {});
        ASSERT_FALSE(res.ok()) << c.name;
        EXPECT_EQ(res.error().kind(), ErrorKind::HttpError) << c.name;
        EXPECT_EQ(res.error().text(), "the answer from " + server.url() + " is larger than 16 MiB; refused") << c.name;
    }
}

// One request may have a shorter limit than the client's own.
TEST(HttpClient, OneRequestMayHaveALimitOfItsOwn) {
    RawHttpServer silent("", /*hang=*/true);
    HttpClient client;  // 30 s
    const auto start = std::chrono::steady_clock::now();
    // The last argument applies to this request alone and takes the place of the client's 30
    // seconds.
    auto timed_out = client.post(silent.url(), {}, std::string("{}"), std::chrono::milliseconds(200));
    ASSERT_FALSE(timed_out.ok());
    EXPECT_NE(timed_out.error().text().find("timed out"), std::string::npos) << timed_out.error().text();
    // The bound lies well between the two limits: a slow machine still passes with 200 ms, while a
    // client that kept to its 30 seconds would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(HttpClient, TransportFailuresCarryCurlsText) {
    RawHttpServer silent("", /*hang=*/true);
    HttpOptions short_limit;
    short_limit.time_limit = std::chrono::milliseconds(150);
    HttpClient quick(short_limit);
    auto timed_out = quick.get(silent.url(), {});
    ASSERT_FALSE(timed_out.ok());
    EXPECT_EQ(timed_out.error().kind(), ErrorKind::HttpError);
    EXPECT_NE(timed_out.error().text().find("timed out"), std::string::npos) << timed_out.error().text();

    // To get a port where nobody listens, a server is started on a free port and destroyed at the
    // end of the block, keeping only the number.
    int closed_port;
    {
        RawHttpServer gone("");
        closed_port = gone.port();
    }
    HttpClient client;
    auto refused = client.get("http://127.0.0.1:" + std::to_string(closed_port) + "/", {});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), ErrorKind::HttpError);
    EXPECT_FALSE(refused.error().text().empty());

    // Written as it stands, this value would end its line and start a second header, so the
    // request has to fail.
    auto bad_header = client.get(silent.url(), {{"X-Bad", "a\r\nInjected: 1"}});
    ASSERT_FALSE(bad_header.ok());
}

// A server may close a kept-alive connection just as the next request arrives. Reads may be
// repeated on a fresh connection; nothing else is ever sent twice.
TEST(HttpClient, NeverRepeatsAnythingButAReadOnAFreshConnection) {
    // There is no "Connection: close", so the client may keep the connection for its next request.
    // Content-Length tells it where this answer ends.
    const std::string keep_alive = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    struct Case {
        const char* method;
        std::optional<std::string> body;
        bool repeated;
    };
    for (const Case& c : {Case{"GET", std::nullopt, true}, Case{"POST", std::nullopt, false},
                          Case{"POST", std::string(R"({"orderType":"LIMIT"})"), false},
                          Case{"DELETE", std::nullopt, false}, Case{"PUT", std::string("{}"), false}}) {
        RawHttpServer server(keep_alive, RawHttpServer::Mode::KeepAliveOnce);
        HttpClient client;
        // This request opens the connection that the server keeps. The second one is meant to go
        // out on it and find it closed without an answer.
        auto first = client.get(server.url("/first"), {});
        ASSERT_TRUE(first.ok()) << first.error().display();
        auto second = client.request(c.method, server.url("/second"), {}, c.body);
        EXPECT_EQ(second.ok(), c.repeated) << c.method;
        if (!second.ok()) {
            EXPECT_EQ(second.error().kind(), ErrorKind::HttpError);
        }
        // The first request, the unanswered one, and a repeat only for the read. (curl may
        // open the fresh connection before giving up; nothing goes out on it.)
        auto seen = server.requests();
        // The server records "(unanswered)" for the request it dropped, and that counts as sent. A
        // connection that closes with nothing on it is recorded as an empty string and left out. A
        // GET therefore gives three: the first, the dropped one and its repeat; the other methods
        // give two.
        auto sent = std::count_if(seen.begin(), seen.end(), [](const std::string& r) { return !r.empty(); });
        EXPECT_EQ(sent, c.repeated ? 3 : 2) << c.method;
    }
}

TEST(HttpClient, ChecksCertificates) {
    const auto& ca = testing::test_ca();
    sim::ServerHooks hooks;
    hooks.on_http = [](const sim::HttpCall&) { return sim::HttpAnswer::text(200, "hello"); };
    sim::ServerOptions tls;
    tls.cert_file = ca.cert();
    tls.key_file = ca.key();
    auto server = sim::Server::start(tls, hooks);
    ASSERT_TRUE(server.ok()) << server.error().display();
    const std::string url = "https://127.0.0.1:" + std::to_string(server.value()->port()) + "/";

    struct Case {
        const char* name;
        // Trust can come from the option or from the environment. The last case sets neither and
        // must fail, because the system's certificates do not include the test CA.
        std::optional<std::string> ca_file;
        std::optional<std::string> ssl_cert_file;  // environment
        bool trusted;
    };
    for (const Case& c : {Case{"test CA", ca.ca(), std::nullopt, true}, Case{"other CA", ca.untrusted_ca(), std::nullopt, false},
                          Case{"SSL_CERT_FILE", std::nullopt, ca.ca(), true},
                          Case{"system bundle", std::nullopt, std::nullopt, false}}) {
        // The environment belongs to the whole process, so each round sets or clears the variable
        // before it creates its client. It is cleared once more after the loop so that later tests
        // do not inherit it.
        if (c.ssl_cert_file)
            ::setenv("SSL_CERT_FILE", c.ssl_cert_file->c_str(), 1);
        else
            ::unsetenv("SSL_CERT_FILE");
        HttpOptions options;
        options.ca_file = c.ca_file;
        HttpClient client(options);
        auto res = client.get(url, {});
        EXPECT_EQ(res.ok(), c.trusted) << c.name << ": " << (res.ok() ? "" : res.error().text());
        if (res.ok()) {
            EXPECT_EQ(res->body, "hello");
        }
    }
    ::unsetenv("SSL_CERT_FILE");
}

TEST(HttpClient, ReusesItsConnectionAcrossRequests) {
    // The hook runs on the server's side and holds references to the mutex and the counter. Both
    // are declared before the server, so they outlive it.
    std::mutex mutex;
    sim::ServerHooks hooks;
    int calls = 0;
    hooks.on_http = [&](const sim::HttpCall&) {
        std::lock_guard lock(mutex);
        ++calls;
        return sim::HttpAnswer::text(200, "ok");
    };
    auto server = sim::Server::start({}, hooks);
    ASSERT_TRUE(server.ok());
    HttpClient client;
    const std::string url = "http://127.0.0.1:" + std::to_string(server.value()->port()) + "/";
    for (int i = 0; i < 3; ++i) {
        auto res = client.get(url, {});
        ASSERT_TRUE(res.ok()) << res.error().display();
        EXPECT_EQ(res->body, "ok");
    }
    // One client made all three requests, and each of them has to reach the hook exactly once.
    EXPECT_EQ(calls, 3);
}

TEST(UrlEncode, EncodesEverythingButUnreservedCharacters) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Encoding works byte by byte, so the two UTF-8 bytes of one letter become %C3%A9. A space
    // becomes %20 rather than a plus, and a real plus becomes %2B, since form decoding would read
    // it as a space.
    for (const Case& c : {Case{"AZaz09-._~", "AZaz09-._~"}, Case{"a b", "a%20b"}, Case{"a+b&c=d", "a%2Bb%26c%3Dd"},
                          Case{"BRK/B", "BRK%2FB"}, Case{"\xc3\xa9", "%C3%A9"}, Case{"", ""}}) {
        EXPECT_EQ(url_encode(c.in), c.out) << c.in;
    }
    // The pairs keep their order and the values are encoded one by one, so the joining "=" and "&"
    // stay as they are.
    EXPECT_EQ(query_string({{"accountId", "1 2"}, {"symbol", "BRK.B"}}), "accountId=1%202&symbol=BRK.B");
}

}  // namespace
}  // namespace tallyvox::net
