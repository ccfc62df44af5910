#pragma once
// The DXtrade session cookies: name and value only, attributes dropped.
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/http_client.hpp"

namespace tallyvox::dxtrade {

class CookieJar {
public:
    // A browser keeps a few hundred per site; a server that sends more is broken or hostile.
    static constexpr size_t kMaxCookies = 300;

    // One Set-Cookie header value: the text before the first ";" is split at its first "=",
    // both halves trimmed; a later value of the same name replaces an earlier one. A value
    // without "=" is ignored. A new name that finds the jar full is dropped (debug line), so
    // the session cookies, which come first, stay.
    void merge_set_cookie(std::string_view header_value);
    // Every Set-Cookie header value of one response, in the order received.
    void merge_from_response(const std::vector<std::string>& set_cookie_values);
    void merge_from_response(const net::HttpResponse& response) { merge_from_response(response.set_cookies); }

    // "name=value; name2=value2"; the empty text for an empty jar.
    std::string to_header_string() const;
    bool empty() const { return entries_.empty(); }
    size_t size() const { return entries_.size(); }
    // Nothing when the name is unknown.
    const std::string* find(const std::string& name) const;

private:
    std::map<std::string, std::string> entries_;
};

// The one jar a session shares between its handle and its stream thread. Lock only to render or
// merge (the account switch is the one request that holds it across the network call).
struct SharedCookieJar {
    std::mutex mutex;
    CookieJar jar;
};

// The names of a rendered Cookie header, for diagnostics that must never show values:
// split at every "; ", each piece's text before its first "=" (an empty header gives one
// empty name).
std::vector<std::string> cookie_keys(std::string_view header);
// ["a", "b"]: each name in double quotes, separated by ", ".
std::string quoted_list(const std::vector<std::string>& names);

}  // namespace tallyvox::dxtrade
