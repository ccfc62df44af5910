/*
 * Sends blocking HTTP requests through pooled curl handles. request checks the headers, takes a
 * handle, sets every option anew, and lets the callbacks gather the answer into an Exchange that
 * becomes the HttpResponse. A handle returns to the pool on every path out, keeping its open
 * connections for the next call. Methods other than GET and HEAD go out at most once, and a
 * failure after sending is reported as unanswered, apart from plain errors. An HTTP error status
 * is still a successful request here; require_success turns it into an error.
 */
#include "core/net/http_client.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <ostream>  // Beast's status header streams without including it
#include <stdexcept>

namespace tallyvox::net {

namespace beast = boost::beast;

namespace {

// curl's global set-up must be done before handles are used and must not race, so each client's
// constructor passes through this one flag.
void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Returns a view into the input, so the result lives no longer than the text it came from.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

struct Exchange {
    std::string body;
    HeaderList headers;
    std::vector<std::string> set_cookies;
    bool body_too_large = false;
};

struct OutgoingBody {
    std::string_view data;
    size_t sent = 0;
};

// Returns 0 once everything is sent, which curl takes as the end of the body. The sent count is
// also what refuse_rewind goes by.
size_t on_read_body(char* buffer, size_t size, size_t count, void* user) {
    auto& body = *static_cast<OutgoingBody*>(user);
    size_t n = std::min(size * count, body.data.size() - body.sent);
    std::memcpy(buffer, body.data.data() + body.sent, n);
    body.sent += n;
    return n;
}

// Rewinding before anything went out is harmless; after that it would mean sending twice.
int refuse_rewind(void* user, curl_off_t offset, int origin) {
    auto& body = *static_cast<OutgoingBody*>(user);
    if (origin == SEEK_SET && offset == 0 && body.sent == 0) return CURL_SEEKFUNC_OK;
    return CURL_SEEKFUNC_CANTSEEK;
}

// Counts how often curl is about to send the request. A second time means curl is repeating
// it on a fresh connection after a reused one died unanswered.
int count_sending(void* user, char*, char*, int, int) {
    int& times = *static_cast<int*>(user);
    return ++times > 1 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    // Written as a subtraction so that the sum cannot overflow; the body never exceeds the limit,
    // so the difference does not wrap either.
    if (size * count > kMaxBodyBytes - ex->body.size()) {
        ex->body_too_large = true;
        return 0;  // curl ends the transfer
    }
    ex->body.append(data, size * count);
    return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line starts a new answer (after an interim 1xx answer).
        ex->headers.clear();
        ex->set_cookies.clear();
        return size * count;
    }
    // The blank line that ends the headers has no colon and is passed over. Splitting at the first
    // colon keeps later ones in the value: "Host: a:80" gives "a:80".
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * count;
    std::string name(trim(line.substr(0, colon)));
    std::string value(trim(line.substr(colon + 1)));
    // The value is copied here because the next line moves it; a cookie thus appears in both
    // lists.
    if (beast::iequals(name, "Set-Cookie")) ex->set_cookies.push_back(value);
    ex->headers.emplace_back(std::move(name), std::move(value));
    return size * count;
}

bool has_header(const HeaderList& headers, beast::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return beast::iequals(h.first, name); });
}

// curl keeps only a pointer to this list, so it must outlive curl_easy_perform.
struct HeaderSlist {
    curl_slist* list = nullptr;
    ~HeaderSlist() { curl_slist_free_all(list); }
    void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

// Beast's table of registered reason phrases; a status it does not know has none.
std::string reason_phrase(long status) {
    auto reason = beast::http::obsolete_reason(static_cast<beast::http::status>(status));
    return reason == "<unknown-status>" ? std::string() : std::string(reason);
}

}  // namespace

// Idle handles are kept for their open connections. The one returned last is taken first, as its
// connection is the likeliest to be still alive. out counts handles in use, and a handle that
// could not be created is not counted.
struct HttpClient::Pool {
    std::mutex mutex;
    std::vector<CURL*> idle;
    size_t out = 0;

    CURL* take() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                CURL* h = idle.back();
                idle.pop_back();
                ++out;
                return h;
            }
        }
        // Created outside the lock, so other threads can take and return handles meanwhile.
        CURL* h = curl_easy_init();
        if (h) {
            std::lock_guard lock(mutex);
            ++out;
        }
        return h;
    }
    void give_back(CURL* h) {
        std::lock_guard lock(mutex);
        idle.push_back(h);
        --out;
    }
    ~Pool() {
        for (CURL* h : idle) curl_easy_cleanup(h);
    }
};

// A snapshot: another thread may start or finish a request right after the lock is released.
bool HttpClient::busy() const {
    std::lock_guard lock(pool_->mutex);
    return pool_->out > 0;
}

HttpClient::HttpClient(HttpOptions options) : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
    global_init_once();
}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::request(std::string_view method, const std::string& url, const HeaderList& headers,
                                         const std::optional<std::string>& body,
                                         std::optional<std::chrono::milliseconds> time_limit) {
    // A line break in a name or value would start a further header line, a NUL would cut the text
    // that curl receives as a C string, and a colon would shift the end of the name. All are
    // refused before a handle is taken.
    for (const auto& [name, value] : headers) {
        auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
        if (std::any_of(name.begin(), name.end(), bad) || std::any_of(value.begin(), value.end(), bad) ||
            name.find(':') != std::string::npos || name.empty())
            return Error::http("invalid header " + name);
    }

    CURL* h = pool_->take();
    if (!h) return Error::http("cannot create an HTTP handle");
    // Runs on every return below. The reset clears the options, which point at this call's locals,
    // before another thread can take the handle; curl keeps live connections across a reset.
    struct Return {
        Pool& pool;
        CURL* h;
        ~Return() {
            curl_easy_reset(h);
            pool.give_back(h);
        }
    } give_back{*pool_, h};

    Exchange ex;
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::string method_text(method);

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Keeps curl from using signals for time-outs, which would not work with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // Covers the whole request, connecting included. To curl, zero means no limit.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(time_limit.value_or(options_.time_limit).count()));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is handed to the caller as an ordinary answer with its 3xx status.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options_.keepalive_after.count()));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options_.keepalive_after.count()));
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.idle_connection_kept.count()));
    // Decode every encoding curl knows; whether to advertise them is the caller's header.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    // A configured CA file takes precedence: the environment variables are then not looked at.
    if (options_.ca_file) {
        curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file->c_str());
    } else {
        if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(h, CURLOPT_CAINFO, file);
        if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(h, CURLOPT_CAPATH, dir);
    }
    if (!options_.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());

    if (method_text == "GET" && !body) {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method_text == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        // Only the method word changes here; without a body, a DELETE otherwise goes out the way a
        // GET does.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_text.c_str());
    }
    // The body is fed through a read callback that cannot rewind. When a reused connection
    // dies after the request went out, curl would otherwise quietly send it again on a fresh
    // one; for an order that is a second order. Failing the request is the safe answer.
    OutgoingBody outgoing;
    if (body) {
        outgoing.data = *body;
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read_body);
        curl_easy_setopt(h, CURLOPT_READDATA, &outgoing);
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, refuse_rewind);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, &outgoing);
        // CURLOPT_POST is what makes curl send a body, but it also sets the method to POST, so a
        // PUT or PATCH has to put its own word back.
        if (method_text != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_text.c_str());
    }

    // The same holds for requests without a body (a locate request, a cancel): anything but a
    // read goes out at most once.
    int times_sent = 0;
    const bool once_only = method_text != "GET" && method_text != "HEAD";
    if (once_only) {
        curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, count_sending);
        curl_easy_setopt(h, CURLOPT_PREREQDATA, &times_sent);
    }

    HeaderSlist list;
    for (const auto& [name, value] : headers) {
        // "Name;" is curl's way of sending a header with an empty value.
        list.add(value.empty() ? name + ";" : name + ": " + value);
    }
    // Headers curl would otherwise add by itself.
    for (const char* own : {"Accept", "Accept-Encoding", "Expect", "Content-Type"}) {
        // A name followed by a bare colon tells curl to leave that header out, so the server sees
        // it only when the caller supplied it.
        if (!has_header(headers, own)) list.add(std::string(own) + ":");
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.list);

    CURLcode rc = curl_easy_perform(h);
    // Checked before rc: on_body's refusal reaches curl as a write error, whose text would hide
    // the real reason.
    if (ex.body_too_large) {
        return Error::http("the answer from " + url + " is larger than " + std::to_string(kMaxBodyBytes >> 20) +
                           " MiB; refused");
    }
    if (rc != CURLE_OK) {
        // times_sent separates three outcomes. At 0 the failure came before sending, such as a
        // refused connection, and is a plain error; at 1 the request may have arrived; at 2
        // count_sending stopped the repeat, though the first sending may have arrived.
        if (once_only && times_sent > 1)
            return Error::http_unanswered("the connection closed before an answer; the " + method_text +
                                          " request was not sent again");
        // curl does not fill the buffer for every failure, so the general text for the code stands
        // in when it is empty.
        std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        // Once a POST has gone out, a time-out or a broken connection says nothing of whether the
        // server acted on it: an order in that state may be live.
        if (once_only && times_sent > 0) return Error::http_unanswered(text);
        return Error::http(text);
    }
    HttpResponse res;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &res.status);
    res.url = url;
    res.body = std::move(ex.body);
    res.headers = std::move(ex.headers);
    res.set_cookies = std::move(ex.set_cookies);
    return res;
}

// A 404 gives "HTTP status client error (404 Not Found) for url (...)". A status with no known
// reason phrase shows the number alone.
std::string HttpResponse::status_error_text() const {
    std::string kind = status >= 500 ? "server error" : "client error";
    std::string reason = reason_phrase(status);
    return "HTTP status " + kind + " (" + std::to_string(status) + (reason.empty() ? "" : " " + reason) +
           ") for url (" + url + ")";
}

// Names compare without regard to case, and the first match wins when a header is repeated.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (beast::iequals(n, beast::string_view(name.data(), name.size()))) return v;
    return std::nullopt;
}

// A transport error passes through unchanged, so an unanswered request can still be told from one
// the server rejected.
Result<HttpResponse> require_success(Result<HttpResponse> response) {
    if (!response.ok()) return response;
    if (!response->success()) return Error::http_status(response->status, response->url, response->body);
    return response;
}

std::string url_encode(std::string_view value) {
    // curl takes the length as an int, so a longer value would be misread after the cast.
    if (value.size() > static_cast<size_t>(std::numeric_limits<int>::max())) throw std::length_error("url_encode");
    std::unique_ptr<char, decltype(&curl_free)> escaped(
        curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size())), &curl_free);
    if (!escaped) throw std::bad_alloc();
    return escaped.get();
}

// Only values are escaped, so keys must already be fit for a query. The pairs ("q", "a b") and
// ("n", "5") give "q=a%20b&n=5"; no pairs give an empty string, without a leading '?'.
std::string query_string(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [key, value] : pairs) {
        if (!out.empty()) out.push_back('&');
        out += key;
        out.push_back('=');
        out += url_encode(value);
    }
    return out;
}

}  // namespace tallyvox::net
