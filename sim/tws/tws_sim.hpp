#pragma once
// A simulated paper TWS on a loopback port. It speaks the TWS API at the lower of the client's
// maximum and its own (200 by default, settable down to 187), answers the requests the program
// makes from a World, works and fills orders, and records every request it receives.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/net/tcp_connection.hpp"
#include "sim/tws/market_feed.hpp"
#include "sim/tws/world.hpp"

namespace tallyvox::sim::tws {

// A notice TWS answers a request with.
struct Notice {
    int code = 0;
    std::string text;
};

// Scripted misbehaviour.
struct Faults {
    bool refuse_connections = false;   // accept, then close at once (before the handshake reply)
    bool reject_client_ids = false;    // answer START_API with 326 and close, like a duplicate id
    int drop_after_requests = -1;      // close a session after this many requests past START_API
    std::chrono::milliseconds answer_delay{0};  // wait this long before answering each request
    std::set<int> unanswered;          // request message ids that get no answer at all
    std::optional<Notice> refuse_orders;  // every placeOrder answered with this notice alone
    bool stop_reading = false;         // read nothing more from the sessions (their buffers fill up)
    bool hold_account_summaries = false;  // answer summary requests only once this is cleared
    bool positions_without_end = false;   // send the position rows but never POSITION_END
    // After a positions cancel, one more (stale) position update goes out just before the
    // answer to the session's next request, as when TWS had sent it before the cancel arrived.
    bool position_update_after_cancel = false;
    bool warning_before_symbol_samples = false;  // a warning notice ahead of each symbol search answer
    // The account has no live market data: top of book is refused (354) unless the session asked
    // for delayed data first, and then comes delayed, announced by 10167.
    bool no_live_data = false;
    // TWS's pacing: more requests than this in any one second get 100, and the session is
    // dropped. Zero: no limit.
    int max_messages_per_second = 0;
    // TWS's market-data lines: a quote request past this many open ones gets 101. Zero: no limit.
    int max_market_data_lines = 0;
    // Notices sent right after a quote request for the symbol, with its data still following
    // (10090, 10091: part of the data is not subscribed).
    std::map<std::string, Notice> quote_warnings;
    // TWS notices a dropped connection late: its client id stays in use (326) this long after
    // the session ended.
    std::chrono::milliseconds client_id_held_after_drop{0};
};

struct SimOptions {
    uint16_t port = 0;  // 0: the system picks one
    int max_version = 200;  // below 187 only the handshake is meaningful (for "too old" clients)
    World world = paper_world();
    std::chrono::milliseconds pnl_interval{1000};  // P&L updates after the first one
    // The market moves a step this often and every market-data subscriber hears of it; zero:
    // only when a test pushes it.
    std::chrono::milliseconds market_interval{250};
    bool fill_market_orders = true;
    std::string record_file;  // JSON lines, one per received request; none when empty
    Faults faults;
};

// One request as received: the message id and the fields after it.
struct Received {
    int connection = 0;
    int client_id = -1;
    int version = 0;
    int msg_id = 0;
    std::vector<std::string> fields;
    std::chrono::steady_clock::time_point at{};  // when it was read
};

class TwsSim {
public:
    explicit TwsSim(SimOptions options = {});
    ~TwsSim();
    TwsSim(const TwsSim&) = delete;
    TwsSim& operator=(const TwsSim&) = delete;

    uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    std::vector<Received> received() const;
    // Waits until a received request satisfies `match`; false when `timeout` passed first.
    bool wait_for(const std::function<bool(const Received&)>& match, std::chrono::milliseconds timeout) const;
    bool wait_for_msg(int msg_id, std::chrono::milliseconds timeout) const;
    // Waits until at least `count` requests with this message id were received.
    bool wait_for_count(int msg_id, size_t count, std::chrono::milliseconds timeout) const;
    // The client ids of the sessions open now.
    std::vector<int> session_client_ids() const;
    // Waits until no session is open any more.
    bool wait_until_no_sessions(std::chrono::milliseconds timeout) const;

    void set_faults(const Faults& faults);
    Faults faults() const;
    // Sends raw bytes to every open session (for malformed-input tests), then optionally closes.
    void inject(const std::string& bytes, bool close_after = false);
    // Closes every open session at once.
    void drop_sessions();
    // Sends a notice about the connection (id -1), such as 1100, 1101 or 1102, to every session.
    void send_link_notice(int code, const std::string& text);
    // Changes an order's status and reports it (OPEN_ORDER then ORDER_STATUS) to its session.
    void report_order(int64_t order_id, const std::string& status);
    // Reports an order status for an order id (known or not) to every session.
    void send_status_only(int64_t order_id, const std::string& status);
    // TWS moves its API socket: it listens on a new port from now on, and tells every session
    // so (1300, the port in the text) before dropping it. Answers the new port.
    uint16_t move_api_port();
    // TWS halts the depth of the symbol (316): its books get no more rows until asked again.
    void halt_depth(const std::string& symbol);
    // "No quote" for the symbol (after the close, in a halt): bid and ask of -1 with size 0, to
    // every session that has its quotes.
    void clear_quotes(const std::string& symbol);
    // Moves the P&L on `count` times and sends each update to every P&L subscription at once.
    void push_pnl(int count);
    // Moves the market on `count` steps, sending every market-data subscriber each one.
    void push_market(int count);
    World world() const;

private:
    struct Session;
    void accept_loop();
    void serve(std::shared_ptr<Session> session);
    void handle_request(Session& s, int msg_id, const std::vector<std::string>& fields);
    void record(const Session& s, int msg_id, const std::vector<std::string>& fields);
    void pnl_loop();
    void tick_pnl();  // mutex_ held
    void market_loop();
    void tick_market();  // mutex_ held
    void subscribe_market_data(Session& s, int msg_id, const std::vector<std::string>& f);
    void send_owed_position_update(Session& s);
    void place(Session& s, const std::vector<std::string>& f);
    void cancel(Session& s, const std::vector<std::string>& f);
    void fill(SimOrder& o, double price);

    SimOptions options_;
    std::unique_ptr<net::TcpListener> listener_;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::thread pnl_ticker_;
    std::thread market_ticker_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    World world_;
    Faults faults_;
    std::vector<Received> received_;
    std::map<int, std::shared_ptr<Session>> sessions_;
    std::vector<std::thread> session_threads_;
    std::map<int, std::chrono::steady_clock::time_point> held_client_ids_;  // client id -> held until
    int next_connection_ = 1;
    std::condition_variable pnl_wake_;
    MarketFeed market_;
};

}  // namespace tallyvox::sim::tws
