#pragma once
// The two helpers of the short-locate operations that touch the session: the cookie-name line
// and the reading of an error answer.
#include <string>

#include "core/dxtrade/protocol/cookie_jar.hpp"
#include "core/net/http_client.hpp"

namespace tallyvox::dxtrade {

// Logs "[sls] Cookie keys: [...] (len=N)" for a jar the caller has locked: names only.
void log_cookie_keys(const CookieJar& jar);

// The body of an error answer (its cookies merged into the jar first), or the empty text when
// there was no answer at all (`error_answer` null; `client_text` says why). Logs what it found.
std::string extract_error_body(const net::HttpResponse* error_answer, const std::string& client_text,
                               SharedCookieJar& cookies);

}  // namespace tallyvox::dxtrade
