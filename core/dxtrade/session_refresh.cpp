/*
 * Renews the HTTP session with one GET that carries the shared cookies, then merges the cookies of
 * the answer back into the same jar. The result tells the caller whether the session was renewed,
 * has expired, or could not be refreshed this time.
 */
#include "core/debug.hpp"
#include "core/dxtrade/protocol/headers.hpp"
#include "core/dxtrade/streamer.hpp"

namespace tallyvox::dxtrade {

SessionRefresher::Outcome SessionRefresher::refresh(std::chrono::milliseconds time_limit) const {
    std::string cookie_header;
    {
        // The lock covers only the copy of the header text, so other users of the jar do not wait
        // for the request.
        std::lock_guard lock(cookies->mutex);
        cookie_header = cookies->jar.to_header_string();
    }
    // Without a shared client, a temporary one is made for this call.
    auto http = client ? client
                       : std::make_shared<net::HttpClient>(net::HttpOptions{std::string(kUserAgent), time_limit, ca_file});
    net::HeaderList headers{
        {"Accept", "application/json"},
        {"X-Requested-With", "XMLHttpRequest"},
        {"X-CSRF-Token", csrf_token},
        {"X-Atmosphere-tracking-id", tracking_id},
        {"Cookie", cookie_header},
        {"Sec-Fetch-Dest", "empty"},
        {"Sec-Fetch-Mode", "cors"},
        {"Sec-Fetch-Site", "same-origin"},
    };
    auto response = http->request("GET", base_url + "/api/users/settings", headers, std::nullopt, time_limit);
    if (!response) {
        log_always("[ws] HTTP session refresh FAILED: " + response.error().text() + " (connection/timeout error)");
        return Outcome::Failed;
    }
    {
        // Merged before the status is checked, so cookies sent with an error answer are kept too.
        std::lock_guard lock(cookies->mutex);
        cookies->jar.merge_from_response(*response);
    }
    size_t count = response->set_cookies.size();
    if (!response->success()) {
        log_always("[ws] HTTP session refresh FAILED: HTTP " + std::to_string(response->status) +
                   " (cookies updated: " + (count > 0 ? "true" : "false") + ")");
        // Only 401 means the session is over; any other error status, such as 503, counts as a
        // plain failure.
        return response->status == 401 ? Outcome::Expired : Outcome::Failed;
    }
    if (count > 0) log_always("[ws] HTTP session refresh: " + std::to_string(count) + " Set-Cookie headers merged");
    return Outcome::Renewed;
}

}  // namespace tallyvox::dxtrade
