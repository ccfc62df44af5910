#pragma once
// The server-side account switch of a DXtrade session.
#include <string>

#include "core/dxtrade/cookie_jar.hpp"
#include "core/error.hpp"
#include "core/net/http_client.hpp"

namespace tallyvox::dxtrade::auth {

// POST {base_url}/api/accounts/switch?accountId=... with the request headers (no tracking id).
// The caller holds the jar's lock. An error status is logged and still counts as success: the
// server answers the switch of an already current account with one.
Result<void> switch_account(net::HttpClient& client, const std::string& base_url, const std::string& csrf_token,
                            const std::string& account_id, CookieJar& jar);

}  // namespace tallyvox::dxtrade::auth
