/*
 * Posts the account switch with the session's cookies and merges the answer's cookies into the
 * caller's jar, for the requests that follow.
 */
#include "core/dxtrade/auth.hpp"

#include "core/debug.hpp"
#include "core/dxtrade/protocol/headers.hpp"

namespace tallyvox::dxtrade::auth {

Result<void> switch_account(net::HttpClient& client, const std::string& base_url, const std::string& csrf_token,
                            const std::string& account_id, CookieJar& jar, bool already_current) {
    std::string url = base_url + "/api/accounts/switch?" + net::query_string({{"accountId", account_id}});
    auto response = client.post(url, request_headers(base_url, csrf_token, std::nullopt, jar.to_header_string()));
    if (!response) return response.error();
    // Comes before the status check, so that cookies sent with an error status are kept too.
    jar.merge_from_response(*response);
    // A request that got no answer has already failed above, even when `already_current`.
    if (!response->success()) {
        log_line("[auth] switch_account got " + std::to_string(response->status) + " for account " + account_id +
                 ": " + response->body);
        if (!already_current) return Error::http_status(response->status, url, response->body);
    }
    return {};
}

}  // namespace tallyvox::dxtrade::auth
