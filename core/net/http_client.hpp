#pragma once
// HTTP client over libcurl: ordered request headers, every Set-Cookie of the answer, decoded
// bodies, certificate checking and one overall time limit per request.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace tallyvox::net {

// Header name and value pairs, sent and kept in this order.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpOptions {
    // Sent as User-Agent on every request when not empty.
    std::string user_agent;
    // Limit for a whole exchange: connect, TLS, request, answer.
    std::chrono::milliseconds time_limit{std::chrono::seconds(30)};
    // Trusted roots. Absent: the file named by SSL_CERT_FILE if that is set, else the
    // system bundle.
    std::optional<std::string> ca_file;
    // How long a connection may sit idle and still carry the next request. An order that finds
    // one saves a TCP and TLS handshake; a connection the server has closed meanwhile is
    // noticed before anything is sent on it.
    std::chrono::seconds idle_connection_kept{std::chrono::minutes(5)};
    // While idle, TCP keepalive probes the connection after this long, so a peer that vanished
    // without closing is found out before a request goes into it.
    std::chrono::seconds keepalive_after{30};
};

// Answers whose body (after decoding) grows beyond this are refused: no answer the program
// uses comes near it, and a broken or hostile server could otherwise fill the memory.
inline constexpr size_t kMaxBodyBytes = size_t{16} << 20;

struct HttpResponse {
    long status = 0;
    // The requested address.
    std::string url;
    // The body, already decoded (gzip, deflate, br, zstd).
    std::string body;
    // Headers of the final answer in arrival order (names as the server wrote them).
    HeaderList headers;
    // Every Set-Cookie header value of the final answer, in arrival order.
    std::vector<std::string> set_cookies;

    bool success() const { return status >= 200 && status < 300; }
    // The client's own text for an error status,
    // e.g. "HTTP status client error (404 Not Found) for url (https://host/path)".
    std::string status_error_text() const;
    // First header of that name (case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const;
};

// One client per session. Requests may be issued from several threads at once; each runs on
// an easy handle of its own taken from a small pool, so connections are reused.
//
// Request headers go on the wire in the given order right after Host (and User-Agent when
// set). curl adds nothing else of its own: no Accept, no Accept-Encoding, no
// "Expect: 100-continue", no cookies (its cookie engine stays off; send a Cookie header).
// Compressed answers are decoded whether or not the request advertised Accept-Encoding.
// A request body is never sent twice: when a reused connection dies after the request went
// out, the request fails instead of being repeated on a fresh connection.
class HttpClient {
public:
    explicit HttpClient(HttpOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Any answer with a status, success or not, is a response. Transport failures
    // (refused, time-out, TLS) are Error::http with curl's own error text; a body over
    // kMaxBodyBytes is Error::http too.
    // A body, even an empty one, is sent with Content-Length; no body sends none.
    // `time_limit` replaces the client's limit for this one request.
    Result<HttpResponse> request(std::string_view method, const std::string& url, const HeaderList& headers,
                                 const std::optional<std::string>& body = std::nullopt,
                                 std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

    Result<HttpResponse> get(const std::string& url, const HeaderList& headers) {
        return request("GET", url, headers);
    }
    Result<HttpResponse> post(const std::string& url, const HeaderList& headers,
                              const std::optional<std::string>& body = std::nullopt,
                              std::optional<std::chrono::milliseconds> time_limit = std::nullopt) {
        return request("POST", url, headers, body, time_limit);
    }
    Result<HttpResponse> put(const std::string& url, const HeaderList& headers,
                             const std::optional<std::string>& body = std::nullopt) {
        return request("PUT", url, headers, body);
    }

    const HttpOptions& options() const { return options_; }

    // Whether a request is under way: its connection is not free for the next one.
    bool busy() const;

private:
    struct Pool;
    HttpOptions options_;
    std::unique_ptr<Pool> pool_;
};

// The response when its status is a success; an error status becomes
// Error::http_status(status, url, body) ("HTTP {status} from {url}: {body}").
Result<HttpResponse> require_success(Result<HttpResponse> response);

// Percent-encodes a query value: everything but A-Z a-z 0-9 - . _ ~ becomes %XX (upper case).
std::string url_encode(std::string_view value);

// "key=value&key=value" with every value percent-encoded; keys are written as given.
std::string query_string(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace tallyvox::net
