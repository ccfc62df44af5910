#pragma once
// The simulated DXtrade server. It serves what the connector talks to: the login page with its
// csrf meta element, /api/auth/login, /api/accounts/switch, /api/users/settings, market-data
// subscriptions and the Atmosphere stream at /client/connector, and it records everything it
// receives.
//
// Strictness, as real servers behave: every /api call after login needs the session cookies
// and the X-CSRF-Token of the login page (401 without a logged-in session, 403 with a wrong
// token), and is answered 409 until the session's stream is open.
//
// Extending it (more REST routes, more socket message types) from other files:
//   void install_my_routes(Simulator& sim) {
//       sim.add_route("POST", "/api/orders/single", [](const HttpCall& call, SessionContext& s) {
//           ... s.state() ... s.push(envelope) ...
//           return HttpAnswer::json(200, "{}");
//       });
//       sim.on_socket_message("SOME_TYPE", [](const nlohmann::json& msg, SessionContext& s) { ... });
//   }
// and add the call to install_all_routes() in routes.cpp. Handlers run on the server thread
// with the simulator's (recursive) lock held; they may call any Simulator method.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "sim/dxtrade/quote_walk.hpp"
#include "sim/dxtrade/server.hpp"

namespace tallyvox::sim {

struct SimulatorOptions {
    std::string username = "trader";
    std::string password = "secret";
    std::string bind = "127.0.0.1";
    std::uint16_t port = 0;
    std::string cert_file;  // both set: https/wss
    std::string key_file;
    // QUOTE messages per second over all streams (0: none).
    double quote_rate = 5;
    // Symbols every stream gets quotes for without subscribing.
    std::vector<std::string> quote_symbols;
    // JSON lines file of everything received (empty: in memory only).
    std::string record_file;
    // Seed for prices and identifiers (0: from the clock).
    std::uint64_t seed = 0;
};

// Everything the simulated server knows. Guarded by the simulator's lock.
struct SimState {
    struct AccountData {
        nlohmann::json account;    // the wire account: id, accountCode, paperMoney, ...
        nlohmann::json metrics;    // allMetrics object
        nlohmann::json positions = nlohmann::json::array();
        nlohmann::json orders = nlohmann::json::array();
    };
    std::vector<AccountData> accounts;  // [0] paper, [1] live
    std::map<std::string, std::string> user_settings;
    nlohmann::json default_routes = nlohmann::json::object();  // accountId -> {instrument type -> route}
    nlohmann::json instruments = nlohmann::json::array();
    std::vector<std::string> short_locate_destinations;
    std::map<std::string, QuoteRow> quotes;

    AccountData* find_account(const std::string& id);
    static std::string account_id_text(const nlohmann::json& account);
};

class Simulator;
class TradingExtension;  // trading_extension.hpp

// What a route or socket handler sees of the session that called it.
class SessionContext {
public:
    const std::string& username() const;
    // The account the session acts on (a switch changes it).
    std::string current_account() const;
    SimState& state();
    std::set<std::string>& quote_symbols();
    // Sends the envelope, Atmosphere-framed ("len|json"), to every open stream of the session.
    void push(const nlohmann::json& envelope);
    Simulator& simulator();

    struct Record;
    SessionContext(Simulator& sim, Record& record) : sim_(sim), rec_(record) {}

private:
    Simulator& sim_;
    Record& rec_;
};

using RouteHandler = std::function<HttpAnswer(const HttpCall&, SessionContext&)>;
using SocketHandler = std::function<void(const nlohmann::json& message, SessionContext&)>;

class Simulator {
public:
    explicit Simulator(SimulatorOptions options = {});
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Binds and starts serving. IoError when the port or the certificate cannot be used.
    Result<void> start();
    void stop();
    std::uint16_t port() const;
    // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
    std::string base_url() const;

    // Extension points.
    void add_route(const std::string& method, const std::string& path, RouteHandler handler);
    void on_socket_message(const std::string& type, SocketHandler handler);
    // Runs fn with the state locked.
    void with_state(const std::function<void(SimState&)>& fn);
    // The trading desk lives as long as the simulator; install_trading_routes puts it in.
    // The first one put in stays: the one returned.
    TradingExtension& adopt_trading_extension(std::unique_ptr<TradingExtension> extension);
    // The desk put in, or null.
    TradingExtension* trading_extension() const;

    // Scripting.
    void set_refuse_login(bool refuse);
    // Answers account switches with this status (0: normal handling): every switch, or only
    // those to `account` (a server refuses one account, say one being closed, and not another).
    void set_switch_status(int status, const std::string& account = "");
    // Serve the login page without its csrf meta element.
    void set_csrf_in_page(bool present);
    // Nothing more goes out on any stream while silent (requests are still read).
    void set_silent(bool silent);
    // While on, the session refresh (GET /api/users/settings) is answered 401, as when the
    // server has ended the session; a fresh login still works.
    void set_refresh_unauthorized(bool on);
    bool refresh_unauthorized() const;
    // Stops the quote stream at once when 0: no quote is sent after this returns.
    void set_quote_rate(double per_second);
    // The last quote sent per symbol: {"AAPL":{"bid":..,"ask":..,"last":..}}.
    nlohmann::json last_quotes() const;
    // To every open stream: a raw frame exactly as given, an Atmosphere-framed envelope,
    // a Ping, a Close frame, or a dropped TCP connection.
    void push_frame(const std::string& frame);
    void push_message(const nlohmann::json& envelope);
    void send_ping(const std::string& payload);
    void send_close();
    void drop_streams();
    std::size_t open_stream_count() const;

    // Everything received: {"kind":"http"|"ws_open"|"ws_upgrade"|"ws_text"|"ws_ping"|
    // "ws_pong"|"ws_close"|"ws_closed", ...}.
    std::vector<nlohmann::json> records() const;
    // Waits until a record satisfies pred (checked on every new record); the record or none.
    std::optional<nlohmann::json> wait_for_record(const std::function<bool(const nlohmann::json&)>& pred,
                                                  std::chrono::milliseconds limit);
    // Waits until open_stream_count() == n.
    bool wait_for_streams(std::size_t n, std::chrono::milliseconds limit);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    friend class SessionContext;
};

// Installs every built-in route and socket handler (called by the constructor).
void install_all_routes(Simulator& sim);
void install_session_routes(Simulator& sim);

// Helpers for handlers.
std::string atmosphere_frame(const std::string& message);
std::int64_t now_ms();

}  // namespace tallyvox::sim
