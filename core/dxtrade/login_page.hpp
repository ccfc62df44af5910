#pragma once
// The first request of a session: the login page, reached the way a browser navigates to it.
#include <optional>
#include <string>

#include "core/dxtrade/protocol/cookie_jar.hpp"
#include "core/error.hpp"
#include "core/net/http_client.hpp"

namespace tallyvox::dxtrade {

// Redirects are followed only while they stay on the scheme and host they started from, and at
// most this many times.
inline constexpr int kMaxLoginPageRedirects = 10;

// GET `url` with the navigation headers. A redirect (301, 302, 303, 307, 308 with a Location)
// to the same scheme and host is followed, with the cookies gathered so far; every hop's cookies
// are merged into the jar. The final answer when its status is a success; an error status,
// including a redirect elsewhere, is Error::http_status as for any request.
Result<net::HttpResponse> fetch_login_page(net::HttpClient& client, const std::string& url, SharedCookieJar& cookies);

// `location` read against `current` (absolute, scheme-relative, absolute-path or relative form);
// nothing when either is not an http(s) address.
std::optional<std::string> resolve_location(const std::string& current, const std::string& location);

// True when both addresses have the same scheme and host (with port), letter case aside.
bool same_origin(const std::string& a, const std::string& b);

}  // namespace tallyvox::dxtrade
