// The short-locate operations of the DXtrade handle: issue, accept and decline, each one POST
// with its values in the query. Progress arrives on the stream; every line here is time-stamped.
#include "core/dxtrade/short_locate.hpp"

#include "core/debug.hpp"
#include "core/utf8.hpp"
#include "core/dxtrade/handle.hpp"
#include "core/dxtrade/short_locate_refusal.hpp"

namespace tallyvox::dxtrade {

namespace {

// Limits how much of a response body goes into a log line; the parsing of refusals gets the full
// body.
constexpr size_t kQuotedChars = 500;

using Query = std::vector<std::pair<std::string, std::string>>;

}  // namespace

// Reads the jar without locking, so the caller must hold the cookie mutex.
void log_cookie_keys(const CookieJar& jar) { log_always(cookie_keys_line(jar.to_header_string())); }

// Handles the failure side of a request: keeps the cookies of an error answer and returns its full
// body. A null error_answer means no HTTP answer arrived; client_text is then logged and the body
// is empty. It takes the cookie mutex itself, so the caller must not hold it.
std::string extract_error_body(const net::HttpResponse* error_answer, const std::string& client_text,
                               SharedCookieJar& cookies) {
    if (error_answer == nullptr) {
        log_always("[sls] Non-HTTP error (connection/timeout): " + client_text);
        return std::string();
    }
    {
        std::lock_guard lock(cookies.mutex);
        cookies.jar.merge_from_response(error_answer->set_cookies);
    }
    log_always("[sls] HTTP " + std::to_string(error_answer->status) +
               " response body: " + first_chars(error_answer->body, kQuotedChars));
    return error_answer->body;
}

// One step of the locate conversation; `step` names it in every line and error text.
static Result<void> short_locate_step(DxTradeHandle& handle, const std::string& step, const std::string& path,
                                      Query query) {
    // accountId always leads the query; the caller passes the rest.
    query.insert(query.begin(), {"accountId", handle.account_id->copy().value_or("")});
    // Built after accountId was put in front, so the logged address and the one posted are the
    // same.
    std::string url = handle.base_url + path + "?" + net::query_string(query);
    log_always("[sls] POST " + url + " (" + step + ")");
    {
        // Released before the POST, because the answer's cookies are merged under the same mutex
        // later.
        std::lock_guard lock(handle.cookies->mutex);
        log_cookie_keys(handle.cookies->jar);
    }
    // The request body is empty; all values travel in the query.
    auto answer = handle.client->post(url, handle.auth_headers(), std::string());

    if (answer && answer->success()) {
        {
            std::lock_guard lock(handle.cookies->mutex);
            handle.cookies->jar.merge_from_response(answer->set_cookies);
        }
        if (step == "issue" && !answer->set_cookies.empty()) {
            log_always("[sls] issue Set-Cookie received: " + std::to_string(answer->set_cookies.size()) +
                       " cookies updated");
        }
        log_always("[sls] " + step + " response (" + std::to_string(answer->status) +
                   "): " + first_chars(answer->body, kQuotedChars));
        // A success status is not yet an acceptance: the body may still carry a refusal, which is
        // returned as an error with its reason.
        if (auto reason = sls_refusal_reason(answer->body)) {
            if (step == "issue") log_always("[sls] issue REJECTED by server: " + *reason);
            return Error::http("Short locate " + step + " rejected: " + *reason);
        }
        return Result<void>::success();
    }

    // Two failures meet here: an answer with an error status, whose text comes from that status,
    // and no answer at all, whose text comes from the client.
    std::string client_text = answer ? answer->status_error_text() : answer.error().text();
    std::string body = extract_error_body(answer ? &*answer : nullptr, client_text, *handle.cookies);
    log_always("[sls] " + step + " FAILED: " + client_text + " body=" + first_chars(body, kQuotedChars));
    // A reason found in the body is returned as it stands; otherwise the error names the step and
    // the client's text.
    if (auto rejected = parse_sls_error(body)) return Error::http(*rejected);
    return Error::http("Short locate " + step + " failed: " + client_text);
}

// Success means only that the server took the request without refusing it. The destination is
// ignored.
Result<void> DxTradeHandle::request_short_locate(const std::string& symbol, int64_t quantity,
                                                 const std::string& /*destination: the server picks it*/) {
    return short_locate_step(*this, "issue", "/api/shortlocate/issue",
                             {{"symbol", symbol}, {"quantity", std::to_string(quantity)}});
}

Result<void> DxTradeHandle::accept_short_locate(const std::string& locate_id) {
    return short_locate_step(*this, "accept", "/api/shortlocate/accept", {{"shortLocateOrderId", locate_id}});
}

Result<void> DxTradeHandle::decline_short_locate(const std::string& locate_id) {
    // Decline names the id "locateId", while accept sends it as "shortLocateOrderId"; the two keys
    // are not interchangeable in this code.
    return short_locate_step(*this, "decline", "/api/shortlocate/decline", {{"locateId", locate_id}});
}

}  // namespace tallyvox::dxtrade
