/*
 * Builds the two ordered header lists, one for a page navigation and one for the REST calls. Both
 * insert the same client hints through `add_browser_hints`, but differ in their Sec-Fetch values.
 * The functions keep no state: token, tracking id and cookies come in as arguments.
 */
#include "core/dxtrade/protocol/headers.hpp"

namespace tallyvox::dxtrade {

namespace {

// The version 133 and the Linux platform repeat what `kUserAgent` says, so change them together.
void add_browser_hints(net::HeaderList& h) {
    h.emplace_back("Sec-CH-UA", "\"Not(A:Brand\";v=\"99\", \"Google Chrome\";v=\"133\", \"Chromium\";v=\"133\"");
    h.emplace_back("Sec-CH-UA-Mobile", "?0");
    h.emplace_back("Sec-CH-UA-Platform", "\"Linux\"");
}

}  // namespace

net::HeaderList navigation_headers() {
    net::HeaderList h{
        {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8"},
        {"Accept-Language", "en-US,en;q=0.9"},
        {"Accept-Encoding", "gzip, deflate, br, zstd"},
    };
    add_browser_hints(h);
    h.emplace_back("Sec-Fetch-Dest", "document");
    h.emplace_back("Sec-Fetch-Mode", "navigate");
    h.emplace_back("Sec-Fetch-Site", "none");
    h.emplace_back("Sec-Fetch-User", "?1");
    h.emplace_back("Upgrade-Insecure-Requests", "1");
    return h;
}

net::HeaderList request_headers(const std::string& base_url, const std::optional<std::string>& csrf_token,
                                const std::optional<std::string>& tracking_id, const std::string& cookie_header) {
    net::HeaderList h{
        {"Content-Type", "application/json; charset=UTF-8"},
        {"Accept", "*/*"},
        {"Accept-Language", "en-US,en;q=0.9"},
        {"Accept-Encoding", "gzip, deflate, br, zstd"},
        {"X-Requested-With", "XMLHttpRequest"},
    };
    // Five headers above, two optional ones, three hints and six more below make 16, so appending
    // never reallocates.
    h.reserve(16);
    if (csrf_token) h.emplace_back("X-CSRF-Token", *csrf_token);
    if (tracking_id) h.emplace_back("X-Atmosphere-tracking-id", *tracking_id);
    add_browser_hints(h);
    h.emplace_back("Sec-Fetch-Dest", "empty");
    h.emplace_back("Sec-Fetch-Mode", "cors");
    h.emplace_back("Sec-Fetch-Site", "same-origin");
    h.emplace_back("Origin", base_url);
    // Expects `base_url` without a trailing slash; one that had it would carry it into Origin and
    // double it here.
    h.emplace_back("Referer", base_url + "/");
    // Added even when the cookie text is empty.
    h.emplace_back("Cookie", cookie_header);
    return h;
}

}  // namespace tallyvox::dxtrade
