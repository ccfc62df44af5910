#pragma once
// The server-side account switch of a DXtrade session.
#include <string>

#include "core/dxtrade/protocol/cookie_jar.hpp"
#include "core/error.hpp"
#include "core/net/http_client.hpp"

namespace tallyvox::dxtrade::auth {

// POST {base_url}/api/accounts/switch?accountId=... with the request headers (no tracking id).
// The caller holds the jar's lock. An error status is logged and fails the switch with the
// server's status and text, except when `already_current`: the server answers the switch of the
// account the session is already on with an error status.
Result<void> switch_account(net::HttpClient& client, const std::string& base_url, const std::string& csrf_token,
                            const std::string& account_id, CookieJar& jar, bool already_current);

}  // namespace tallyvox::dxtrade::auth
