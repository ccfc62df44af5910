/*
 * Runs a scripted trading server in-process: it hands out sessions and cookies, gates API
 * requests, keeps account and quote state, and streams JSON envelopes to open sockets. Server
 * hooks enter Impl through its on_ methods, which take one recursive lock, act on the shared state
 * and append a record; each record wakes whoever waits on the condition variable. A client passes
 * through the login page, login and stream opening in that order, since routed requests are
 * refused until a stream is open. A separate thread moves prices and sends quotes under the same
 * lock. stop() must let go of that lock before it joins the thread or stops the server.
 */
#include "sim/dxtrade/simulator.hpp"

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "sim/dxtrade/gzip.hpp"
#include "sim/dxtrade/trading_extension.hpp"

namespace tallyvox::sim {

using nlohmann::json;

namespace {

const char* const kSessionCookie = "JSESSIONID";
const char* const kAuthCookie = "DXTFID";

// The order matters: the constructor numbers these from 1001 upwards, so AAPL is instrument 1001,
// the id the seeded position refers to. Put new symbols at the end.
const char* const kSymbols[] = {"AAPL", "MSFT", "NVDA", "AMZN", "GOOGL", "META", "TSLA", "SPY",  "QQQ", "AMD",
                                "NFLX", "INTC", "ORCL", "IBM",  "JPM",   "BAC",  "XOM",  "CVX",  "KO",  "PEP"};

// Every instrument the server lists is quoted in cents.
constexpr double kTick = 0.01;

// Works to the nearest cent, halves away from zero: 143.456 becomes 14345.6, then 14346, then
// 143.46.
double round_cents(double v) { return std::round(v * 100.0) / 100.0; }


}  // namespace

// Wall-clock time, for stamps that go on the wire and into records. Waits and quote pacing use
// steady_clock instead, so a change of the system time does not disturb them.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The length counts UTF-16 code units, as the server's Java strings do.
std::string atmosphere_frame(const std::string& message) {
    // Counted from UTF-8 lead bytes, continuation bytes being skipped. A two-byte é adds 1, a
    // four-byte emoji adds 2, and the plain message {} becomes 2|{}.
    size_t units = 0;
    for (unsigned char c : message) {
        if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;  // lead bytes; four-byte characters are pairs
    }
    return std::to_string(units) + "|" + message;
}

// Gives one text form for ids that may be numbers or strings in the JSON: 27071 and "27071" both
// become 27071 without quotes. An account without an id yields the text null.
std::string SimState::account_id_text(const json& account) {
    // The key is tested first because operator[] on a const json must not be given a missing key.
    // The conditional produces a temporary, which the reference keeps alive to the end of the
    // function.
    const json& id = account.contains("id") ? account["id"] : json();
    return id.is_string() ? id.get<std::string>() : id.dump();
}

// A linear scan that returns the first match. The pointer goes into the accounts vector, so adding
// or removing accounts can invalidate it; use it at once and under the lock.
SimState::AccountData* SimState::find_account(const std::string& id) {
    for (auto& a : accounts)
        if (account_id_text(a.account) == id) return &a;
    return nullptr;
}

// One browser-like session, keyed by its session cookie. The ids in peers refer to entries of
// Impl::peers, and the two must change together: on_stream_open adds to both, on_stream_closed and
// stop() remove from both.
struct SessionContext::Record {
    std::string id;
    std::string csrf;
    bool logged_in = false;
    std::string auth_cookie;
    std::string username;
    std::string current_account;
    std::set<std::string> quote_symbols;
    std::set<std::uint64_t> peers;
};

// Holds all the mutable data behind Simulator. Its methods expect the mutex to be held, apart from
// the on_ hooks and run_quotes, which take it themselves.
struct Simulator::Impl {
    struct Peer {
        std::shared_ptr<StreamPeer> peer;
        std::string session;
        std::string tracking_id;
    };

    SimulatorOptions options;
    // Recursive because handlers run with it held and call back into public Simulator methods that
    // lock again.
    mutable std::recursive_mutex mutex;
    // The _any variant is needed because std::condition_variable works with std::mutex alone. One
    // variable serves several purposes (new records, stopping, a changed quote rate), so a waiter
    // must recheck its own condition after waking.
    std::condition_variable_any changed;
    SimState state;
    // Sessions are not erased, and std::map keeps its nodes in place on insertion, so the Record
    // pointers and references passed around here stay valid while others are added.
    std::map<std::string, SessionContext::Record> sessions;
    std::map<std::uint64_t, Peer> peers;
    std::map<std::pair<std::string, std::string>, RouteHandler> routes;
    std::map<std::string, SocketHandler> socket_handlers;
    bool refuse_login = false;
    int switch_status = 0;
    std::string switch_status_account;  // empty: every account
    bool csrf_in_page = true;
    bool silent = false;
    bool refresh_unauthorized = false;
    double quote_rate = 0;
    std::size_t quote_cursor = 0;
    // Append-only: wait_for_record remembers how far it has looked by index, which would go wrong
    // if entries were removed or reordered.
    std::vector<json> records;
    std::ofstream record_out;
    std::mt19937_64 rng;
    std::unique_ptr<Server> server;
    std::thread quote_thread;
    bool stopping = false;
    std::unique_ptr<TradingExtension> trading;

    // Draws from the same generator as the prices, so with a fixed seed the identifiers depend on
    // how many draws came before, quotes included.
    std::string random_hex(std::size_t n) {
        static const char* hex = "0123456789abcdef";
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out.push_back(hex[rng() % 16]);
        return out;
    }
    // Laid out 8-4-4-4-12 with the version digit fixed at 4 and the variant digit at a, so it
    // reads as a random UUID, 36 characters long.
    std::string uuid() {
        return random_hex(8) + "-" + random_hex(4) + "-4" + random_hex(3) + "-a" + random_hex(3) + "-" + random_hex(12);
    }

    // Stamps the entry, writes it to the file if one is open, keeps it in memory and wakes the
    // waiters. Change the state a waiter looks at before calling this, as wait_for_streams has no
    // other wake-up for a changed stream count.
    void record(json entry) {
        entry["time"] = now_ms();
        if (record_out.is_open()) {
            record_out << entry.dump() << '\n';
            // Flushed line by line so that another process can read the file while the simulator
            // runs, and little is lost if it dies.
            record_out.flush();
        }
        records.push_back(std::move(entry));
        changed.notify_all();
    }

    // An array of name and value pairs rather than an object, so repeated headers and their order
    // survive in the record.
    static json headers_json(const HeaderList& headers) {
        json out = json::array();
        for (const auto& [n, v] : headers) out.push_back(json::array({n, v}));
        return out;
    }

    // The single gate for text frames, where silent mode takes effect. An id that is no longer in
    // peers is ignored, so callers need not check for a stream that has just closed.
    void send_to_peer(std::uint64_t id, const std::string& frame) {
        if (silent) return;
        auto it = peers.find(id);
        if (it != peers.end()) it->second.peer->send_text(frame);
    }

    void push_to_session(const SessionContext::Record& rec, const json& envelope) {
        std::string frame = atmosphere_frame(envelope.dump());
        for (auto id : rec.peers) send_to_peer(id, frame);
    }

    // Needs both cookies: the session cookie finds the record, the auth cookie must equal the one
    // from that session's latest login. Returns null on any mismatch, and callers turn that into a
    // 401 or a dropped stream.
    SessionContext::Record* authenticate(const HttpCall& call) {
        auto sid = call.cookie(kSessionCookie);
        auto auth = call.cookie(kAuthCookie);
        if (!sid || !auth) return nullptr;
        auto it = sessions.find(*sid);
        if (it == sessions.end() || !it->second.logged_in || it->second.auth_cookie != *auth) return nullptr;
        return &it->second;
    }

    SessionContext::Record& new_session() {
        std::string id = random_hex(32);
        auto& rec = sessions[id];
        rec.id = id;
        rec.csrf = uuid();
        return rec;
    }

    // Secure is added under TLS alone, since a client would not send a Secure cookie back over
    // plain http. The server pointer is tested because it is null while the simulator is not
    // running.
    std::string cookie_attributes() const { return server && server->tls() ? "; Path=/; Secure; HttpOnly" : "; Path=/; HttpOnly"; }

    // Each load starts a fresh session, and its token in the meta element is the one dispatch
    // later compares with the request header. A client that loads the page again must use the new
    // cookie and the new token together.
    HttpAnswer login_page() {
        auto& rec = new_session();
        std::string meta = csrf_in_page ? "<meta name=\"csrf\" content=\"" + rec.csrf + "\">\n" : "";
        if (!csrf_in_page) rec.csrf.clear();
        HttpAnswer a = HttpAnswer::text(200,
                                        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                                        "<title>DXtrade</title>\n" +
                                            meta +
                                            "<meta name=\"viewport\" content=\"width=device-width\">\n</head>\n"
                                            "<body><div id=\"root\"></div></body>\n</html>\n",
                                        "text/html;charset=UTF-8");
        a.headers.emplace_back("Set-Cookie", std::string(kSessionCookie) + "=" + rec.id + cookie_attributes());
        a.headers.emplace_back("Set-Cookie", "dx_locale=en_US; Path=/");
        return a;
    }

    // Wrong credentials are answered 200 with successful set to false, so clients must read the
    // body; 400 is kept for a body that is not a JSON object. Parsing is told not to throw, and a
    // parse failure then fails the object test.
    HttpAnswer login(const HttpCall& call) {
        json body = json::parse(call.body, nullptr, false);
        if (!body.is_object()) return HttpAnswer::json(400, R"({"errorCode":"BAD_REQUEST","message":"Malformed body"})");
        SessionContext::Record* rec = nullptr;
        HttpAnswer a;
        // Reusing the session of the login page keeps the token which that page handed out valid
        // after login.
        if (auto sid = call.cookie(kSessionCookie); sid && sessions.count(*sid)) {
            rec = &sessions[*sid];
        } else {
            rec = &new_session();
            a.headers.emplace_back("Set-Cookie", std::string(kSessionCookie) + "=" + rec->id + cookie_attributes());
        }
        // A missing or non-string field reads as empty text, so the comparison below fails instead
        // of throwing on a wrong type.
        auto text = [&](const char* key) {
            return body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : std::string();
        };
        bool good = !refuse_login && text("username") == options.username && text("password") == options.password;
        a.status = 200;
        // Put at the front because a Set-Cookie header may already be in the list.
        a.headers.emplace(a.headers.begin(), "Content-Type", "application/json;charset=UTF-8");
        if (!good) {
            a.body = R"({"loginInfoTO":{"successful":false,"errorMessage":"Invalid username or password"}})";
            return a;
        }
        rec->logged_in = true;
        rec->username = options.username;
        // A new value at each login, so the auth cookie from an earlier login to the same session
        // stops working.
        rec->auth_cookie = random_hex(40);
        // Defaults to the first account only when none is chosen, so logging in again keeps the
        // account the session had switched to.
        if (rec->current_account.empty() && !state.accounts.empty())
            rec->current_account = SimState::account_id_text(state.accounts[0].account);
        a.headers.emplace_back("Set-Cookie", std::string(kAuthCookie) + "=" + rec->auth_cookie + cookie_attributes());
        a.body = json{{"loginInfoTO", {{"successful", true}, {"userLogin", options.username}}}}.dump();
        return a;
    }

    // A scripted refusal comes first and applies even to an unknown account. With an account
    // filter set, a request without accountId is not refused here but falls through to the 400
    // below.
    HttpAnswer switch_account(const HttpCall& call, SessionContext::Record& rec) {
        auto id = call.query_value("accountId");
        if (switch_status != 0 && (switch_status_account.empty() || id == switch_status_account))
            return HttpAnswer::json(switch_status, R"({"errorCode":"FORBIDDEN","message":"Account switch refused"})");
        if (!id || !state.find_account(*id))
            return HttpAnswer::json(400, R"({"errorCode":"UNKNOWN_ACCOUNT","message":"Unknown account"})");
        // Set before the pushes, as push_account_data reads the current account from the record.
        // The streams are sent the switch notice, then the new account's data, before this request
        // is answered.
        rec.current_account = *id;
        push_to_session(rec, {{"type", "ACCOUNT_SWITCHED"}, {"body", {{"accountId", *id}}}});
        push_account_data(rec);
        return HttpAnswer::json(200, "{}");
    }

    json account_id_json(const std::string& id) {
        auto* data = state.find_account(id);
        return data ? data->account["id"] : json(id);
    }

    // Sends full snapshots of metrics, positions and orders, not differences. Does nothing if the
    // current account is unknown.
    void push_account_data(const SessionContext::Record& rec) {
        auto* data = state.find_account(rec.current_account);
        if (!data) return;
        json id = data->account["id"];
        push_to_session(rec, {{"type", "ACCOUNT_METRICS"}, {"accountId", id}, {"body", {{"allMetrics", data->metrics}}}});
        push_to_session(rec, {{"type", "POSITIONS"}, {"accountId", id}, {"body", data->positions}});
        push_to_session(rec, {{"type", "ORDERS"}, {"accountId", id}, {"body", data->orders}});
    }

    // Greets a newly opened stream with a handshake frame and then the whole starting state. It
    // goes to this one peer rather than the session, so other streams of the same session do not
    // get it again.
    void push_initial(const SessionContext::Record& rec, std::uint64_t peer_id, const std::string& tracking_id) {
        // The length prefix covers the handshake too: a 36-character tracking id, a bar, 13 digits
        // of time and the three characters of the ending make 53.
        send_to_peer(peer_id, atmosphere_frame(tracking_id + "|" + std::to_string(now_ms()) + "|X|"));
        auto send = [&](const json& envelope) { send_to_peer(peer_id, atmosphere_frame(envelope.dump())); };
        json available = json::array();
        // Stays null if no account matches the session's current one; the ACCOUNTS message is sent
        // either way.
        json current;
        for (const auto& a : state.accounts) {
            available.push_back(a.account);
            if (SimState::account_id_text(a.account) == rec.current_account) current = a.account;
        }
        send({{"type", "ACCOUNTS"}, {"body", {{"currentAccount", current}, {"availableAccounts", available}}}});
        send({{"type", "USER_SETTINGS"}, {"body", {{"settings", state.user_settings}}}});
        send({{"type", "CMEG_DEFAULT_BROKERAGE_ROUTING"}, {"body", {{"defaultRoutes", state.default_routes}}}});
        send({{"type", "SHORT_LOCATE_DESTINATIONS"}, {"body", {{"destinationCodes", state.short_locate_destinations}}}});
        send({{"type", "INSTRUMENTS"}, {"body", state.instruments}});
        if (auto* data = state.find_account(rec.current_account)) {
            json id = data->account["id"];
            send({{"type", "ACCOUNT_METRICS"}, {"accountId", id}, {"body", {{"allMetrics", data->metrics}}}});
            send({{"type", "POSITIONS"}, {"accountId", id}, {"body", data->positions}});
            send({{"type", "ORDERS"}, {"accountId", id}, {"body", data->orders}});
        }
    }

    // The order of the checks decides which status a client sees when several apply: unknown
    // resource 404, then no login 401, then wrong token 403, then no open stream 409. The login
    // page and login itself come before all of them, so routes added under those paths are not
    // reached.
    HttpAnswer dispatch(const HttpCall& call) {
        if (call.method == "GET" && (call.path == "/" || call.path == "/login")) return login_page();
        if (call.method == "POST" && call.path == "/api/auth/login") return login(call);
        bool is_switch = call.method == "POST" && call.path == "/api/accounts/switch";
        auto route = routes.find({call.method, call.path});
        if (!is_switch && route == routes.end())
            return HttpAnswer::json(404, R"({"errorCode":"NOT_FOUND","message":"No such resource"})");
        SessionContext::Record* rec = authenticate(call);
        if (!rec) return HttpAnswer::json(401, R"({"errorCode":"UNAUTHORIZED","message":"Not logged in"})");
        // A missing header is replaced by a control character that no issued token contains, so it
        // cannot match, not even when the session's token was cleared because the page was served
        // without it.
        if (call.header("X-CSRF-Token").value_or("\x01") != rec->csrf)
            return HttpAnswer::json(403, R"({"errorCode":"CSRF","message":"Invalid CSRF token"})");
        if (rec->peers.empty())
            return HttpAnswer::json(409, R"({"errorCode":"CONFLICT","message":"Session stream is not open"})");
        if (is_switch) return switch_account(call, *rec);
        SessionContext ctx(*owner, *rec);
        return route->second(call, ctx);
    }

    // Holds the lock for the whole request, so handlers do not run side by side. The record is
    // added after dispatch, so whoever waits for it finds the handler's changes already made; it
    // keeps the request body and the answer's status, not the answer's body.
    HttpAnswer on_http(const HttpCall& call) {
        std::lock_guard lock(mutex);
        HttpAnswer a = dispatch(call);
        // Like the real server: bodies are gzipped for clients that accept it.
        if (call.header("Accept-Encoding").value_or("").find("gzip") != std::string::npos && !a.body.empty() &&
            a.disposition == HttpAnswer::Disposition::Answer) {
            a.body = gzip(a.body);
            a.headers.emplace_back("Content-Encoding", "gzip");
        }
        record({{"kind", "http"},
                {"method", call.method},
                {"target", call.target},
                {"path", call.path},
                {"headers", headers_json(call.headers)},
                {"body", call.body},
                {"status", a.status},
                {"connection", call.connection}});
        return a;
    }

    // An empty result lets the upgrade go ahead and is recorded as 101. The refusal is recorded as
    // well, so failed attempts can be waited for.
    std::optional<HttpAnswer> on_upgrade(const HttpCall& call) {
        std::lock_guard lock(mutex);
        std::optional<HttpAnswer> refusal;
        if (call.path != "/client/connector")
            refusal = HttpAnswer::json(404, R"({"errorCode":"NOT_FOUND","message":"No such resource"})");
        else if (!authenticate(call))
            refusal = HttpAnswer::json(401, R"({"errorCode":"UNAUTHORIZED","message":"Not logged in"})");
        record({{"kind", "ws_upgrade"},
                {"target", call.target},
                {"path", call.path},
                {"headers", headers_json(call.headers)},
                {"status", refusal ? refusal->status : 101}});
        return refusal;
    }

    void on_stream_open(const std::shared_ptr<StreamPeer>& peer, const HttpCall& call) {
        std::lock_guard lock(mutex);
        SessionContext::Record* rec = authenticate(call);
        // Checked again although on_upgrade did so: the lock was free in between, and a new login
        // or stop() may have come first.
        if (!rec || stopping) {
            peer->drop();
            return;
        }
        std::string tracking = uuid();
        // Registered before push_initial, because send_to_peer looks the id up and would drop the
        // frames. Adding the id to the session is also what ends the 409 answers.
        peers[peer->id()] = Peer{peer, rec->id, tracking};
        rec->peers.insert(peer->id());
        record({{"kind", "ws_open"}, {"peer", peer->id()}, {"tracking_id", tracking}});
        push_initial(*rec, peer->id(), tracking);
    }

    // The raw text is recorded before anything is parsed, so ignored or malformed messages still
    // show up in the records. Messages that are not objects, lack a text type or have no handler
    // get no reply.
    void on_stream_text(std::uint64_t id, const std::string& text) {
        std::lock_guard lock(mutex);
        record({{"kind", "ws_text"}, {"peer", id}, {"text", text}});
        if (text == "X") return;
        std::string_view body(text);
        auto bar = body.find('|');
        // Strips a length prefix if there is one: 17|{...} becomes {...}. The number is not
        // compared with the real length. Requiring digits leaves a bar inside plain JSON alone,
        // and bar > 0 is needed because all_of is true for an empty range.
        if (bar != std::string_view::npos && bar > 0 &&
            std::all_of(body.begin(), body.begin() + bar, [](char c) { return c >= '0' && c <= '9'; }))
            body.remove_prefix(bar + 1);
        json message = json::parse(body, nullptr, false);
        if (!message.is_object() || !message.contains("type") || !message["type"].is_string()) return;
        auto handler = socket_handlers.find(message["type"].get<std::string>());
        auto peer = peers.find(id);
        if (handler == socket_handlers.end() || peer == peers.end()) return;
        auto session = sessions.find(peer->second.session);
        if (session == sessions.end()) return;
        SessionContext ctx(*owner, session->second);
        handler->second(message, ctx);
    }

    void on_stream_control(std::uint64_t id, const char* kind, const std::string& payload) {
        std::lock_guard lock(mutex);
        record({{"kind", std::string("ws_") + kind}, {"peer", id}, {"payload", payload}});
    }

    // The peer is removed first and the record added last, so the wake-up finds the new stream
    // count. After stop() has cleared the peers the lookup fails and the closing is just recorded.
    void on_stream_closed(std::uint64_t id, const std::string& reason) {
        std::lock_guard lock(mutex);
        if (auto it = peers.find(id); it != peers.end()) {
            if (auto s = sessions.find(it->second.session); s != sessions.end()) s->second.peers.erase(id);
            peers.erase(it);
        }
        record({{"kind", "ws_closed"}, {"peer", id}, {"reason", reason}});
    }

    // Sends one quote to one stream, taking turns over all pairs of stream and symbol. Two streams
    // with 3 and 2 symbols make 5 pairs, so at 5 quotes per second each pair gets one a second.
    // The list is rebuilt on each call, which lets new subscriptions and closed streams count at
    // once.
    void send_one_quote() {
        std::vector<std::pair<std::uint64_t, std::string>> targets;
        for (const auto& [id, p] : peers) {
            auto s = sessions.find(p.session);
            // A set, so a symbol that is both a default and subscribed to gets one turn, not two.
            std::set<std::string> symbols(options.quote_symbols.begin(), options.quote_symbols.end());
            if (s != sessions.end()) symbols.insert(s->second.quote_symbols.begin(), s->second.quote_symbols.end());
            for (const auto& sym : symbols) targets.emplace_back(id, sym);
        }
        if (targets.empty()) return;
        auto& [peer_id, symbol] = targets[quote_cursor++ % targets.size()];
        QuoteRow& q = quote_for(symbol);
        walk_quote(q, kTick, rng);
        send_to_peer(peer_id, atmosphere_frame(quote_envelope(symbol, q).dump()));
    }

    // Creates the row on first use with a price from 20.00 to 499.99 and a spread of two cents: a
    // draw of 12345 gives 143.45, bid 143.44, ask 143.46. Later calls return the same row, which
    // all streams share.
    QuoteRow& quote_for(const std::string& symbol) {
        auto it = state.quotes.find(symbol);
        if (it == state.quotes.end()) {
            double price = round_cents(20.0 + static_cast<double>(rng() % 48000) / 100.0);
            it = state.quotes.emplace(symbol, QuoteRow{price - 0.01, price + 0.01, price}).first;
        }
        return it->second;
    }

    static json quote_envelope(const std::string& symbol, const QuoteRow& q) {
        return {{"type", "QUOTE"},
                {"body", json::array({{{"symbol", symbol},
                                       {"bid", q.bid},
                                       {"ask", q.ask},
                                       {"markPrice", q.last},
                                       {"date", now_ms()}}})}};
    }

    // Body of the quote thread. It holds the lock except while waiting, so requests and handlers
    // get their turn during the waits.
    void run_quotes() {
        std::unique_lock lock(mutex);
        auto next = std::chrono::steady_clock::now();
        while (!stopping) {
            if (quote_rate <= 0) {
                changed.wait_for(lock, std::chrono::milliseconds(200));
                // Moved along while idle, so that switching quotes back on does not release a
                // burst for the idle time.
                next = std::chrono::steady_clock::now();
                continue;
            }
            auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(1.0 / quote_rate));
            // Sleeps until the next quote is due, 200 ms apart at a rate of 5. Wake-ups for new
            // records are ignored here; stopping alone ends the wait early.
            changed.wait_until(lock, next, [&] { return stopping; });
            if (stopping) break;
            // The rate may have been set to 0 during the wait. Without this check a quote could
            // still go out after set_quote_rate(0) had returned.
            if (quote_rate <= 0) continue;
            auto now = std::chrono::steady_clock::now();
            // Catches up on quotes that fell due: waking 450 ms late at 200 ms intervals sends
            // three. The cap bounds how long the lock is held in one go, and ends the loop if a
            // huge rate rounds the interval to zero.
            for (int n = 0; next <= now && n < 10000; ++n) {
                send_one_quote();
                next += interval;
            }
            // A backlog of more than a second is given up rather than sent in ever longer bursts.
            if (next + std::chrono::seconds(1) < now) next = now;
        }
    }

    Simulator* owner = nullptr;
};

// SessionContext

const std::string& SessionContext::username() const { return rec_.username; }
std::string SessionContext::current_account() const { return rec_.current_account; }
// A reference into the shared state, to be used within the handler while the lock is held and not
// kept.
SimState& SessionContext::state() { return sim_.impl_->state; }
std::set<std::string>& SessionContext::quote_symbols() { return rec_.quote_symbols; }
void SessionContext::push(const json& envelope) { sim_.impl_->push_to_session(rec_, envelope); }
Simulator& SessionContext::simulator() { return sim_; }

// Simulator

Simulator::Simulator(SimulatorOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->owner = this;
    impl_->options = std::move(options);
    impl_->quote_rate = impl_->options.quote_rate;
    // Must come before quote_for draws the opening prices below, so that equal non-zero seeds give
    // equal prices.
    impl_->rng.seed(impl_->options.seed ? impl_->options.seed
                                        : static_cast<std::uint64_t>(std::random_device{}()) ^ now_ms());
    auto& st = impl_->state;
    json metrics = {{"availableFunds", 100000.0}, {"openPl", 0.0},           {"equity", 100000.0},
                    {"initialMargin", 0.0},       {"maintenanceMargin", 0.0}, {"netLiquidation", 100000.0},
                    {"cashWithoutLoan", 100000.0}, {"stockBuyingPower", 400000.0}, {"settledFunds", 100000.0},
                    {"dayClosedPl", 0.0},         {"dayNetPl", 0.0},         {"dayOpenPl", 0.0}};
    // The id is a JSON number here, while the seeded position and the default routes carry it as
    // text. Compare ids through account_id_text.
    auto account = [](int id, const char* code, bool paper) {
        return json{{"id", id},
                    {"accountCode", code},
                    {"paperMoney", paper},
                    {"cashType", "MARGIN"},
                    {"tradeAssetTypes", {"STOCK", "ETF"}},
                    {"currency", "USD"}};
    };
    st.accounts.push_back({account(27071, "DEMO27071", true), metrics, json::array(), json::array()});
    st.accounts.push_back({account(27072, "LIVE27072", false), metrics, json::array(), json::array()});
    int instrument_id = 1001;
    for (const char* sym : kSymbols) {
        st.instruments.push_back({{"id", instrument_id++},
                                  {"symbol", sym},
                                  {"description", std::string(sym) + " common stock"},
                                  {"type", "STOCK"},
                                  {"currency", "USD"},
                                  {"currencyPrecision", 2},
                                  {"precision", 2}});
        impl_->quote_for(sym);
    }
    // Taken after the loop has made the quote, so the seeded position costs what the market shows:
    // at a last price of 143.45, 100 shares cost 14345.
    auto& aapl = impl_->state.quotes["AAPL"];
    st.accounts[0].positions.push_back({{"uid", "27071-1001"},
                                        {"accountId", "27071"},
                                        {"positionKey", {{"instrumentId", 1001}, {"positionCode", "1001"}}},
                                        {"quantity", 100.0},
                                        {"cost", round_cents(aapl.last * 100)},
                                        {"costBasis", aapl.last},
                                        {"openCost", round_cents(aapl.last * 100)},
                                        {"marginRate", 0.25},
                                        {"time", now_ms() - 3600000},
                                        {"modifiedTime", now_ms() - 3600000},
                                        {"userLogin", impl_->options.username},
                                        {"symbol", "AAPL"}});
    st.default_routes = {{"27071", {{"STOCK", "SMART"}}}, {"27072", {{"STOCK", "SMART"}}}};
    st.user_settings = {{"theme", "dark"}, {"locale", "en_US"}};
    st.short_locate_destinations = {"LOCATE_A", "LOCATE_B"};
    // Comes last, so that installers find the lock, the options and the state ready.
    install_all_routes(*this);
}

Simulator::~Simulator() {
    stop();
    // The desk's thread reports through this simulator: it stops before the state goes.
    std::unique_ptr<TradingExtension> trading;
    {
        std::lock_guard lock(impl_->mutex);
        trading = std::move(impl_->trading);
    }
    // Destroyed outside the lock, as the desk's thread may need it to finish. Until then its calls
    // still find a live Impl.
    trading.reset();
}

Result<void> Simulator::start() {
    if (!impl_->options.record_file.empty()) {
        // Opened before the server starts, so a bad path fails without anything listening. Append
        // mode keeps the lines of earlier runs.
        impl_->record_out.open(impl_->options.record_file, std::ios::app);
        if (!impl_->record_out) return Error::io("cannot open " + impl_->options.record_file);
    }
    ServerHooks hooks;
    // The hooks hold a plain pointer, so the server has to be stopped before Impl is destroyed;
    // the destructor's call to stop() sees to that.
    Impl* impl = impl_.get();
    hooks.on_http = [impl](const HttpCall& call) { return impl->on_http(call); };
    hooks.on_upgrade = [impl](const HttpCall& call) { return impl->on_upgrade(call); };
    hooks.on_stream_open = [impl](const std::shared_ptr<StreamPeer>& p, const HttpCall& c) { impl->on_stream_open(p, c); };
    hooks.on_stream_text = [impl](std::uint64_t id, const std::string& t) { impl->on_stream_text(id, t); };
    hooks.on_stream_control = [impl](std::uint64_t id, const char* k, const std::string& p) {
        impl->on_stream_control(id, k, p);
    };
    hooks.on_stream_closed = [impl](std::uint64_t id, const std::string& r) { impl->on_stream_closed(id, r); };
    ServerOptions so;
    so.bind = impl_->options.bind;
    so.port = impl_->options.port;
    so.cert_file = impl_->options.cert_file;
    so.key_file = impl_->options.key_file;
    auto server = Server::start(so, std::move(hooks));
    if (!server) return server.error();
    {
        std::lock_guard lock(impl_->mutex);
        impl_->server = std::move(server.value());
        impl_->stopping = false;
    }
    // Started after stopping is cleared, or on a restart the thread would end at once.
    impl_->quote_thread = std::thread([impl] { impl->run_quotes(); });
    return {};
}

// Can be called twice or without start(): the thread is then not joinable and the server pointer
// is null. Sessions, state and records are kept, so cookies remain known after a restart.
void Simulator::stop() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        impl_->changed.notify_all();
    }
    // Joined without the lock, because the thread has to take it again to leave its wait.
    if (impl_->quote_thread.joinable()) impl_->quote_thread.join();
    std::unique_ptr<Server> server;
    {
        std::lock_guard lock(impl_->mutex);
        // Moved out under the lock but stopped outside it, since a hook that is still running may
        // be waiting for the lock.
        server = std::move(impl_->server);
    }
    if (server) server->stop();
    {
        std::lock_guard lock(impl_->mutex);
        impl_->peers.clear();
        for (auto& [id, s] : impl_->sessions) s.peers.clear();
    }
    server.reset();
}

std::uint16_t Simulator::port() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->server ? impl_->server->port() : 0;
}

std::string Simulator::base_url() const {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->server) return {};
    return std::string(impl_->server->tls() ? "https" : "http") + "://127.0.0.1:" +
           std::to_string(impl_->server->port());
}

// Method and path must match exactly, and a second registration for the same pair replaces the
// first.
void Simulator::add_route(const std::string& method, const std::string& path, RouteHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[{method, path}] = std::move(handler);
}

void Simulator::on_socket_message(const std::string& type, SocketHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->socket_handlers[type] = std::move(handler);
}

// fn may call other Simulator methods, as the lock is recursive, but should keep no reference to
// the state after it returns.
void Simulator::with_state(const std::function<void(SimState&)>& fn) {
    std::lock_guard lock(impl_->mutex);
    fn(impl_->state);
}

TradingExtension& Simulator::adopt_trading_extension(std::unique_ptr<TradingExtension> extension) {
    TradingExtension* kept = nullptr;
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->trading) impl_->trading = std::move(extension);
        kept = impl_->trading.get();
    }
    return *kept;  // a second desk, if any, stops here, outside the lock its thread may wait for
}

TradingExtension* Simulator::trading_extension() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->trading.get();
}

void Simulator::set_refuse_login(bool refuse) {
    std::lock_guard lock(impl_->mutex);
    impl_->refuse_login = refuse;
}

void Simulator::set_switch_status(int status, const std::string& account) {
    std::lock_guard lock(impl_->mutex);
    impl_->switch_status = status;
    impl_->switch_status_account = account;
}

void Simulator::set_csrf_in_page(bool present) {
    std::lock_guard lock(impl_->mutex);
    impl_->csrf_in_page = present;
}

void Simulator::set_silent(bool silent) {
    std::lock_guard lock(impl_->mutex);
    impl_->silent = silent;
}

// Just stores the flag. The request path in this class does not look at it; a route handler has to
// ask refresh_unauthorized().
void Simulator::set_refresh_unauthorized(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->refresh_unauthorized = on;
}

bool Simulator::refresh_unauthorized() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->refresh_unauthorized;
}

// Waits for the lock, so a batch of quotes in progress ends first. The notification wakes an idle
// quote thread without waiting out its 200 ms.
void Simulator::set_quote_rate(double per_second) {
    std::lock_guard lock(impl_->mutex);
    impl_->quote_rate = per_second;
    impl_->changed.notify_all();
}

nlohmann::json Simulator::last_quotes() const {
    std::lock_guard lock(impl_->mutex);
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [symbol, q] : impl_->state.quotes) out[symbol] = {{"bid", q.bid}, {"ask", q.ask}, {"last", q.last}};
    return out;
}

void Simulator::push_frame(const std::string& frame) {
    std::lock_guard lock(impl_->mutex);
    for (const auto& [id, p] : impl_->peers) impl_->send_to_peer(id, frame);
}

void Simulator::push_message(const json& envelope) { push_frame(atmosphere_frame(envelope.dump())); }

void Simulator::send_ping(const std::string& payload) {
    std::lock_guard lock(impl_->mutex);
    for (const auto& [id, p] : impl_->peers) p.peer->send_ping(payload);
}

void Simulator::send_close() {
    std::lock_guard lock(impl_->mutex);
    for (const auto& [id, p] : impl_->peers) p.peer->send_close();
}

// Peers leave the map through on_stream_closed, so the open count may fall later; use
// wait_for_streams to wait for it.
void Simulator::drop_streams() {
    std::lock_guard lock(impl_->mutex);
    for (const auto& [id, p] : impl_->peers) p.peer->drop();
}

std::size_t Simulator::open_stream_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->peers.size();
}

std::vector<json> Simulator::records() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->records;
}

// Records already present are tested first, so an event that came before the call also counts.
// pred runs with the lock held and should be quick.
std::optional<json> Simulator::wait_for_record(const std::function<bool(const json&)>& pred,
                                               std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->mutex);
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t checked = 0;
    while (true) {
        for (; checked < impl_->records.size(); ++checked)
            if (pred(impl_->records[checked])) return impl_->records[checked];
        // A record may have been added between the timeout and getting the lock back, hence one
        // last look before giving up.
        if (impl_->changed.wait_until(lock, deadline) == std::cv_status::timeout) {
            for (; checked < impl_->records.size(); ++checked)
                if (pred(impl_->records[checked])) return impl_->records[checked];
            return std::nullopt;
        }
    }
}

// Waits for exactly n, not at least n. The count is tested once more at the deadline, and that
// result is returned.
bool Simulator::wait_for_streams(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_until(lock, std::chrono::steady_clock::now() + limit,
                                     [&] { return impl_->peers.size() == n; });
}

}  // namespace tallyvox::sim
