// The pieces every DXtrade request shares: cookie jar, header sets, stream address.
#include <gtest/gtest.h>

#include "core/dxtrade/protocol/cookie_jar.hpp"
#include "core/dxtrade/handle.hpp"
#include "core/dxtrade/handshake.hpp"
#include "core/dxtrade/protocol/headers.hpp"

using namespace tallyvox;
using namespace tallyvox::dxtrade;

// Each row feeds a fresh jar and compares the Cookie header it would send. A refused value leaves
// what was stored before it untouched, so "a=1" survives the bad "a=x\ry", and a renewed cookie
// keeps its place: a=1, b=2, a=3 gives "a=3; b=2". The name ends at the first "=", so t=x=y has
// the value "x=y". An Expires in the past does not delete a cookie; it stays with its empty value.
TEST(CookieJar, MergesSetCookieValues) {
    struct Case {
        const char* name;
        std::vector<std::string> set_cookies;
        const char* header;
    } cases[] = {
        {"attributes dropped", {"JSESSIONID=abc; Path=/; HttpOnly; Secure"}, "JSESSIONID=abc"},
        {"blanks trimmed", {"  DXSID \t=  v 1 ; Max-Age=5"}, "DXSID=v 1"},
        {"later value replaces", {"a=1", "b=2", "a=3"}, "a=3; b=2"},
        {"no = before ; is ignored", {"flag; a=1", "b=2"}, "b=2"},
        {"value may hold =", {"t=x=y; Path=/"}, "t=x=y"},
        {"empty value kept", {"gone=; Expires=Thu, 01 Jan 1970"}, "gone="},
        {"nothing", {}, ""},
        // A CR or another control character would go back inside the Cookie header line.
        {"bare CR in a value refused", {"a=1", "a=x\ry", "b=2\r\nX-Evil: 1"}, "a=1"},
        {"control character in a name refused", {"a\x01b=1", "c\x7f=2", "ok=3"}, "ok=3"},
        {"empty name refused", {"=v", " =w"}, ""},
    };
    for (const auto& c : cases) {
        CookieJar jar;
        jar.merge_from_response(c.set_cookies);
        EXPECT_EQ(jar.to_header_string(), c.header) << c.name;
    }
}

// A server that keeps sending new cookie names cannot grow the jar without end; the session
// cookies that came first stay and can still be renewed.
TEST(CookieJar, HoldsAtMostAFewHundredCookies) {
    CookieJar jar;
    jar.merge_set_cookie("JSESSIONID=first");
    for (int i = 0; i < 5000; ++i) jar.merge_set_cookie("junk" + std::to_string(i) + "=x");
    // 5001 different names were offered, so equality shows that the limit was reached and then
    // held.
    EXPECT_EQ(jar.size(), CookieJar::kMaxCookies);
    EXPECT_LE(CookieJar::kMaxCookies, 1000u);
    EXPECT_EQ(jar.find("junk5000"), nullptr);
    // The jar is full here. Renewing a known name must replace its value instead of being turned
    // away like a new name, and the size must not change.
    jar.merge_set_cookie("JSESSIONID=renewed");
    // find returns a pointer that is null for an unknown name, so this check has to stop the test
    // before the next line reads through it.
    ASSERT_NE(jar.find("JSESSIONID"), nullptr);
    EXPECT_EQ(*jar.find("JSESSIONID"), "renewed");
    EXPECT_EQ(jar.size(), CookieJar::kMaxCookies);
}

// An empty header gives a list with one empty key, not an empty list, and a piece without "="
// counts as a key as a whole. The short-locate log lines show the same [""] for an empty jar.
TEST(CookieJar, KeysNeverShowValues) {
    struct Case {
        const char* header;
        const char* keys;
    } cases[] = {
        {"", R"([""])"},
        {"JSESSIONID=secret; DXSID=secret2", R"(["JSESSIONID", "DXSID"])"},
        {"lonely", R"(["lonely"])"},
    };
    for (const auto& c : cases) EXPECT_EQ(quoted_list(cookie_keys(c.header)), c.keys) << c.header;
}

TEST(Headers, RequestSetsInWireOrder) {
    auto names = [](const net::HeaderList& h) {
        std::vector<std::string> out;
        for (const auto& [name, value] : h) out.push_back(name);
        return out;
    };
    // The order matters as well as the names: the checks below pick values by position, 5 being
    // the CSRF token, 6 the tracking id and 15 the cookies. A header added in the middle shifts
    // those numbers and the erase range further down.
    const std::vector<std::string> full{"Content-Type",     "Accept",           "Accept-Language",
                                        "Accept-Encoding",  "X-Requested-With", "X-CSRF-Token",
                                        "X-Atmosphere-tracking-id", "Sec-CH-UA", "Sec-CH-UA-Mobile",
                                        "Sec-CH-UA-Platform", "Sec-Fetch-Dest", "Sec-Fetch-Mode",
                                        "Sec-Fetch-Site",   "Origin",           "Referer",
                                        "Cookie"};

    DxTradeHandle handle;
    handle.base_url = "https://dx.example";
    handle.csrf_token = "tok";
    handle.tracking_id = "trk";
    handle.cookies->jar.merge_set_cookie("a=1");
    auto all = handle.auth_headers();
    EXPECT_EQ(names(all), full);
    EXPECT_EQ(all[0].second, "application/json; charset=UTF-8");
    EXPECT_EQ(all[5].second, "tok");
    EXPECT_EQ(all[6].second, "trk");
    EXPECT_EQ(all[7].second, R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")");
    EXPECT_EQ(all[9].second, R"("Linux")");
    EXPECT_EQ(all[13].second, "https://dx.example");
    EXPECT_EQ(all[14].second, "https://dx.example/");
    EXPECT_EQ(all[15].second, "a=1");

    // Login has no token or tracking id yet, and an absent optional leaves its header out. An
    // empty cookie string does not: the Cookie header is still in the list.
    auto login = request_headers("https://dx.example", std::nullopt, std::nullopt, "");
    auto without = full;
    // Removes positions 5 and 6, X-CSRF-Token and X-Atmosphere-tracking-id, which leaves 14 of the
    // 16 names.
    without.erase(without.begin() + 5, without.begin() + 7);
    EXPECT_EQ(names(login), without);
    // A token that is present but empty still gets its header, so the count is 14 + 1 = 15.
    EXPECT_EQ(request_headers("u", std::string(), std::nullopt, "").size(), 15u);

    EXPECT_EQ(names(navigation_headers()),
              (std::vector<std::string>{"Accept", "Accept-Language", "Accept-Encoding", "Sec-CH-UA", "Sec-CH-UA-Mobile",
                                        "Sec-CH-UA-Platform", "Sec-Fetch-Dest", "Sec-Fetch-Mode", "Sec-Fetch-Site",
                                        "Sec-Fetch-User", "Upgrade-Insecure-Requests"}));
    // Pins the length only, so an edit that adds or drops a character fails here, while a swap of
    // equal length does not.
    EXPECT_EQ(kUserAgent.size(), 101u);
    EXPECT_EQ(handle.broker_name(), "dxtrade");
}

TEST(Handshake, StreamAddressFromTheServerAddress) {
    struct Case {
        const char* base_url;
        const char* ws_base;
        const char* host;
    } cases[] = {
        {"https://trade.example.com", "wss://trade.example.com", "trade.example.com"},
        {"http://127.0.0.1:8080/dx", "ws://127.0.0.1:8080/dx", "127.0.0.1:8080"},
        {"trade.example.com", "trade.example.com", "trade.example.com"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ws::websocket_base(c.base_url), c.ws_base);
        EXPECT_EQ(ws::host_of(c.base_url), c.host);
    }
}
