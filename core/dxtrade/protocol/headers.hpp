#pragma once
// The browser-like header sets every DXtrade request carries.
#include <optional>
#include <string>
#include <string_view>

#include "core/net/http_client.hpp"

namespace tallyvox::dxtrade {

inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/133.0.0.0 Safari/537.36";

// The login page request, as a browser navigating to it.
net::HeaderList navigation_headers();

// The request set of the REST calls, in its fixed order. The login leaves out the CSRF token and
// the tracking id, the account switch only the tracking id; the handle's requests send all 16.
net::HeaderList request_headers(const std::string& base_url, const std::optional<std::string>& csrf_token,
                                const std::optional<std::string>& tracking_id, const std::string& cookie_header);

}  // namespace tallyvox::dxtrade
