// Opening a DXtrade session, step by step as the server's own browser client does it.
#include "core/dxtrade/connect.hpp"

#include <thread>

#include "core/debug.hpp"
#include "core/dxtrade/protocol/atmosphere.hpp"
#include "core/dxtrade/auth.hpp"
#include "core/dxtrade/handle.hpp"
#include "core/dxtrade/handshake.hpp"
#include "core/dxtrade/protocol/headers.hpp"
#include "core/dxtrade/login_page.hpp"
#include "core/dxtrade/streamer.hpp"

namespace tallyvox::dxtrade {

namespace {

using Clock = std::chrono::steady_clock;

// The paths added later begin with a slash, so a configured "host/" would otherwise give
// "host//api/...".
std::string without_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// The content of the first <meta name="csrf" content="..."> of the login page; empty if none.
std::string scrape_csrf_token(const std::string& page) {
    // A plain text search, not an HTML parse: the content attribute has to follow the name and use
    // double quotes.
    size_t name = page.find("name=\"csrf\"");
    if (name == std::string::npos) return {};
    constexpr std::string_view kContent = "content=\"";
    size_t content = page.find(kContent, name);
    if (content == std::string::npos) return {};
    size_t start = content + kContent.size();
    size_t end = page.find('"', start);
    if (end == std::string::npos) return {};
    return page.substr(start, end - start);
}

// Returns a copy of the header text, so the lock is not held during the request that uses it.
std::string cookie_header(SharedCookieJar& cookies) {
    std::lock_guard lock(cookies.mutex);
    return cookies.jar.to_header_string();
}

void merge_cookies(SharedCookieJar& cookies, const net::HttpResponse& response) {
    std::lock_guard lock(cookies.mutex);
    cookies.jar.merge_from_response(response);
}

std::string short_locate_counts(const AppState& state) {
    return std::to_string(state.short_locate_destinations.size()) + " destinations, " +
           std::to_string(state.short_locate_requests.size()) + " requests";
}

// Reads the stream for `drain` after an account switch, so that the messages it set off land
// in the state. Tracking ids are ignored; Close or a read error ends the drain early.
void drain_stream(net::WebSocket& socket, AppState& state, const ConnectTimings& timings) {
    // Two limits work together: `drain` bounds the whole loop, and the read timeout brings a quiet
    // stream back to the deadline check. The deadline is tested between reads, so the last read
    // can run past it.
    ws::set_read_timeout(socket, timings.drain_read_timeout);
    const auto until = Clock::now() + timings.drain;
    while (Clock::now() < until) {
        auto read = socket.read();
        if (read.kind == net::WsRead::Kind::Closed || read.kind == net::WsRead::Kind::Error) break;
        if (read.kind != net::WsRead::Kind::Text) continue;
        for (auto& message : ws::parse_atmosphere_frame(read.data).messages) ws::apply_message(state, std::move(message));
    }
    // Puts back the timeout the socket was opened with, because without an account change this
    // same socket goes on to the streamer.
    ws::set_read_timeout(socket, timings.handshake.read_timeout);
}

std::optional<std::string> default_route(const AppState& state, const std::string& account_id) {
    auto account = state.default_routes.find(account_id);
    if (account == state.default_routes.end()) return std::nullopt;
    auto route = account->second.find("STOCK");
    if (route == account->second.end()) return std::nullopt;
    return route->second;
}

// Stores the stock route in the user's server-side settings: over the stream when it takes the
// frame, else over REST. Failure only warns; the route is returned either way.
std::string store_default_route(const AppState& state, const std::string& target, net::WebSocket& socket,
                                net::HttpClient& client, const std::string& base_url, const std::string& csrf_token,
                                SharedCookieJar& cookies, const ConnectTimings& timings) {
    // A route the state already has for this account is written back as it is; "SMART" is the
    // fallback. For account A1 without one, the setting is "DEFAULT_ORDER_ROUTE_A1 STOCK":
    // "SMART".
    std::string route = default_route(state, target).value_or("SMART");
    std::string key = "DEFAULT_ORDER_ROUTE_" + target + " STOCK";
    Json settings = Json::object({{key, route}});
    Json frame = {{"body", {{"settings", settings}}}, {"type", "SAVE_USER_SETTINGS"}};
    // No answer to the frame is awaited here; the pause holds connect back before it goes on. REST
    // is tried when the send itself fails.
    if (socket.send_text(frame.dump())) {
        std::this_thread::sleep_for(timings.settings_write_pause);
        return route;
    }
    net::HeaderList headers{
        {"Content-Type", "application/json; charset=UTF-8"},
        {"X-CSRF-Token", csrf_token},
        {"Cookie", cookie_header(cookies)},
    };
    Json body = {{"settings", settings}};
    auto written = net::require_success(client.put(base_url + "/api/users/settings", headers, body.dump()));
    if (!written) log_line("[connect] WARNING: Could not set default stock route via REST: " + written.error().text());
    return route;
}

}  // namespace

// The steps depend on their order. The login page gives the first cookies and the CSRF token, the
// login adds its own cookies, the stream is opened with all of them, and its first state tells
// which account is current. Then the account can be switched, checked against the live guard and
// given a route. A failing step returns its error at once and no session is handed out. Two
// failures are let through: an error status for switching to the account already in use, and a
// default route that could not be stored.
Result<BrokerSession> connect(const Config& config, const ConnectOptions& options) {
    const ConnectTimings& timings = options.timings;

    // 1. Client, server address, account settings.
    auto client = std::make_shared<net::HttpClient>(
        net::HttpOptions{std::string(kUserAgent), timings.request_limit, options.ca_file});
    const std::string base_url = without_trailing_slashes(config.broker.base_url);
    const bool allow_live = config.account.allow_live;
    const std::optional<std::string> configured_account = config.account.id;
    net::WebSocketOptions ws_options;
    ws_options.ca_file = options.ca_file;
    ws_options.read_timeout = timings.handshake.read_timeout;
    ws_options.keepalive = timings.keepalive;

    // 2. Credentials.
    auto credentials = options.credentials();
    if (!credentials) return credentials.error();

    // 3. An empty cookie jar, shared later by the handle and the stream thread.
    auto cookies = std::make_shared<SharedCookieJar>();

    // 4. Login page (redirects on the same scheme and host followed, their cookies kept).
    auto page = fetch_login_page(*client, base_url, *cookies);
    if (!page) return page.error();

    // 5. CSRF token.
    const std::string csrf_token = scrape_csrf_token(page->body);

    // 6. Login.
    Json login_body = {{"password", credentials->password}, {"username", credentials->username}};
    // This request carries no CSRF token; the account switch is the first here to send it.
    auto login = net::require_success(
        client->post(base_url + "/api/auth/login",
                     request_headers(base_url, std::nullopt, std::nullopt, cookie_header(*cookies)), login_body.dump()));
    if (!login) return login.error();
    // Has to happen before the handshake, which takes its cookies from this jar.
    merge_cookies(*cookies, *login);
    auto parsed = parse_json(login->body);
    if (!parsed) return Error::io(parsed.error().text());
    Json answer = std::move(parsed.value());
    const Json* successful = nullptr;
    if (answer.is_object() && answer.contains("loginInfoTO") && answer["loginInfoTO"].is_object() &&
        answer["loginInfoTO"].contains("successful")) {
        successful = &answer["loginInfoTO"]["successful"];
    }
    // A success status is not enough: the body must hold loginInfoTO.successful as the JSON value
    // true. The pointer stays null when the field is absent, and the text "true" or the number 1
    // fails too.
    if (!successful || *successful != true) {
        // With the replace handler, dump does not throw on invalid UTF-8 while the error text is
        // being built.
        return Error::login("Login failed: " + answer.dump(2, ' ', false, Json::error_handler_t::replace));
    }

    // 7. Stream and first state.
    auto stream = ws::handshake(base_url, cookie_header(*cookies), timings.handshake, ws_options);
    if (!stream) return stream.error();
    ws::Handshake session = std::move(*stream);

    // 8. Account selection.
    const std::optional<std::string> current = session.state.current_account_id();
    // The configured account wins over the one the server reports. With neither, the switch and
    // the storing of a route are both skipped.
    const std::optional<std::string> target = configured_account ? configured_account : current;
    if (target) {
        // Configured B while the session is on A needs a new stream. With nothing configured,
        // target equals current and the stream is kept, though the switch is still posted.
        const bool needs_new_ws = current != target;
        log_line("[connect] Account switch: target=" + *target + ", current=" + current.value_or("none") +
                 ", needs_new_ws=" + (needs_new_ws ? "true" : "false"));
        log_line("[connect] Pre-drain short locate: " + short_locate_counts(session.state));
        {
            // The lock covers the whole request, since switch_account both reads and updates the
            // jar. The block ends before the pause and before cookie_header, which takes the same
            // mutex.
            std::lock_guard lock(cookies->mutex);
            auto switched = auth::switch_account(*client, base_url, csrf_token, *target, cookies->jar, !needs_new_ws);
            if (!switched) return switched.error();
        }
        std::this_thread::sleep_for(timings.switch_pause);
        // The old stream is read even when a new one is about to replace it, as its short-locate
        // lists may be needed below.
        drain_stream(*session.socket, session.state, timings);
        log_line("[connect] Post-drain short locate: " + short_locate_counts(session.state));

        if (needs_new_ws) {
            // Copied now because assigning the new handshake to `session` replaces the whole old
            // state.
            auto saved_destinations = session.state.short_locate_destinations;
            auto saved_requests = session.state.short_locate_requests;
            log_line("[connect] Saved " + std::to_string(saved_destinations.size()) + " destinations and " +
                     std::to_string(saved_requests.size()) + " locates before new WS");
            session.socket->close();
            // The cookie header is built afresh, as the switch may have changed the jar.
            auto reopened = ws::handshake(base_url, cookie_header(*cookies), timings.handshake, ws_options);
            if (!reopened) return reopened.error();
            session = std::move(*reopened);
            log_line("[connect] New WS handshake: " + short_locate_counts(session.state));
            // The new stream does not always repeat the short-locate lists; keep what the old one sent.
            if (!saved_destinations.empty() && session.state.short_locate_destinations.empty()) {
                session.state.short_locate_destinations = std::move(saved_destinations);
            }
            if (!saved_requests.empty() && session.state.short_locate_requests.empty()) {
                session.state.short_locate_requests = std::move(saved_requests);
            }
        }
        log_line("[connect] Final short locate: " + short_locate_counts(session.state));
    }

    // 9. Live-account guard.
    if (!allow_live) {
        // Looks at the state as it is after the switch, so it judges the account the session ended
        // up on, whichever was configured. It also comes before step 10, so no route is stored for
        // an account it refuses.
        const auto& account = session.state.current_account;
        if (!account) return Error::live_account_guard("unknown", std::nullopt);
        // An unknown paperMoney counts as live: nothing but an explicit true passes.
        if (account->paperMoney != true) return Error::live_account_guard(account->id, account->paperMoney);
    }

    // 10. Default stock route.
    std::optional<std::string> default_stock_route;
    if (auto id = session.state.current_account_id()) default_stock_route = default_route(session.state, *id);
    if (target && !session.state.has_user_route()) {
        std::string route = store_default_route(session.state, *target, *session.socket, *client, base_url,
                                                csrf_token, *cookies, timings);
        // A route found for the current account is kept; the stored one fills in when there was
        // none.
        if (!default_stock_route) default_stock_route = route;
    }

    // 11. Which cookies the session holds (names only, never values).
    log_always("[connect] Final cookie keys: " + quoted_list(cookie_keys(cookie_header(*cookies))));

    // 12. The session.
    auto handle = std::make_shared<DxTradeHandle>();
    handle->base_url = base_url;
    handle->csrf_token = csrf_token;
    handle->precheck_limit = timings.precheck_limit;
    handle->order_limit = timings.order_limit;
    handle->tracking_id = session.tracking_id;
    handle->default_stock_route = default_stock_route;
    handle->client = client;
    // A separate client with the same options, so prechecks do not go through the one used for the
    // requests above.
    handle->precheck_client = std::make_shared<net::HttpClient>(client->options());
    handle->cookies = cookies;
    // The refresher below receives this same account_id pointer, so it and the handle look at one
    // shared id. It is empty when there was no target.
    handle->account_id->id = target;

    SessionRefresher refresher{base_url,           csrf_token,      session.tracking_id, cookies,
                               handle->account_id, options.ca_file, client};
    // The socket moves into the streamer here, so nothing after this line may use it through
    // `session`; the state is still there to be moved out.
    auto streamer = std::make_unique<DxTradeStreamer>(std::move(session.socket), std::move(refresher), timings.stream);
    return BrokerSession{std::move(session.state), handle, std::move(streamer)};
}

}  // namespace tallyvox::dxtrade
