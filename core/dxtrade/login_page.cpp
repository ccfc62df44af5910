/*
 * Fetches the login page by following redirects itself, one GET per hop, while a shared jar
 * collects the cookies. Each Location is made absolute by resolve_location and then compared with
 * the starting address by same_origin; both rest on split_url, which accepts http and https
 * addresses with a non-empty authority and lowers the case of scheme and authority but not of the
 * path. The jar's mutex is held only to read or merge cookies, not during a request.
 */
#include "core/dxtrade/login_page.hpp"

#include <algorithm>
#include <cctype>

#include "core/dxtrade/protocol/headers.hpp"

namespace tallyvox::dxtrade {

namespace {

struct UrlParts {
    std::string scheme;     // lower case
    std::string authority;  // host and port, lower case
    std::string path;       // from the first "/" after the authority (may be empty), query included
};

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::optional<UrlParts> split_url(const std::string& url) {
    size_t sep = url.find("://");
    if (sep == std::string::npos) return std::nullopt;
    UrlParts parts{lower(url.substr(0, sep)), {}, {}};
    if (parts.scheme != "http" && parts.scheme != "https") return std::nullopt;
    size_t start = sep + 3;
    size_t end = url.find_first_of("/?#", start);
    parts.authority = lower(url.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (parts.authority.empty()) return std::nullopt;
    if (end != std::string::npos) parts.path = url.substr(end);
    return parts;
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::optional<std::string> resolve_location(const std::string& current, const std::string& location) {
    auto base = split_url(current);
    if (!base || location.empty()) return std::nullopt;
    size_t scheme_end = location.find("://");
    if (scheme_end != std::string::npos && location.find_first_of("/?#") > scheme_end) {
        if (!split_url(location)) return std::nullopt;
        return location;
    }
    const std::string origin = base->scheme + "://" + base->authority;
    // Tested before the single "/" below, which would otherwise take the host for a path.
    if (location.rfind("//", 0) == 0) {
        std::string absolute = base->scheme + ":" + location;
        if (!split_url(absolute)) return std::nullopt;
        return absolute;
    }
    if (location.front() == '/') return origin + location;
    std::string directory = base->path.substr(0, base->path.find_first_of("?#"));
    // Keeps everything up to the last "/": from "/a/b?x=1" the query goes first, then "/a/"
    // remains, so "c" becomes "/a/c".
    directory = directory.substr(0, directory.rfind('/') == std::string::npos ? 0 : directory.rfind('/') + 1);
    if (directory.empty()) directory = "/";
    return origin + directory + location;
}

bool same_origin(const std::string& a, const std::string& b) {
    auto x = split_url(a);
    auto y = split_url(b);
    return x && y && x->scheme == y->scheme && x->authority == y->authority;
}

Result<net::HttpResponse> fetch_login_page(net::HttpClient& client, const std::string& url, SharedCookieJar& cookies) {
    std::string at = url;
    for (int hop = 0;; ++hop) {
        net::HeaderList headers = navigation_headers();
        if (hop > 0) {
            std::lock_guard lock(cookies.mutex);
            if (!cookies.jar.empty()) headers.emplace_back("Cookie", cookies.jar.to_header_string());
        }
        auto page = client.get(at, headers);
        if (!page) return page.error();
        {
            std::lock_guard lock(cookies.mutex);
            // Merged before the status is looked at, so cookies set by a redirect go out with the
            // next hop.
            cookies.jar.merge_from_response(*page);
        }
        if (!is_redirect(page->status)) return net::require_success(std::move(page));
        auto location = page->header("Location");
        auto next = location ? resolve_location(at, *location) : std::nullopt;
        if (!next || !same_origin(url, *next)) return net::require_success(std::move(page));
        // hop is the number of redirects already followed: ten are followed, and an eleventh that
        // could be followed is the error.
        if (hop == kMaxLoginPageRedirects) {
            return Error::http("more than " + std::to_string(kMaxLoginPageRedirects) + " redirects from " + url);
        }
        at = *next;
    }
}

}  // namespace tallyvox::dxtrade
