#pragma once
// Our TWS API client: one TCP connection to TWS / IB Gateway, the handshake, a reader thread
// that decodes every message and routes it to the request that asked for it, and the requests
// the program makes. Several requests may be in flight from several threads at once.
//
// Answers arrive through a Subscription: a queue of decoded messages for one request. When the
// connection ends every subscription ends; when a subscription is dropped its request is
// cancelled at TWS (where the protocol has a cancel) and its route removed.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.hpp"
#include "core/error.hpp"
#include "core/ibkr/tws/messages.hpp"
#include "core/ibkr/tws/pacer.hpp"
#include "core/ibkr/tws/requests.hpp"
#include "core/ibkr/tws/wire.hpp"
#include "core/net/tcp_connection.hpp"

namespace tallyvox::ibkr::tws {

using Millis = std::chrono::milliseconds;

struct ClientOptions {
    // TCP connect plus handshake until the session is ready (managed accounts and next order id).
    Millis connect_timeout{10'000};
    // How long one read of a request's answers waits before the request counts as ended.
    Millis request_timeout{10'000};
    // How long one write may block on a peer that stops reading; a write that fails or is cut
    // short closes the connection.
    Millis send_timeout{5'000};
    // A connection can die without a word (a NAT that forgot it, a laptop that slept). When
    // nothing has arrived for idle_probe, a current-time request goes out; when nothing at all
    // has arrived within probe_answer after it, the connection counts as lost and is closed.
    Millis idle_probe{10'000};
    Millis probe_answer{5'000};
    net::TcpKeepalive keepalive;
    // TWS drops a client that sends more than 50 messages a second; this client sends at most
    // this many (0: no limit), orders first.
    int max_messages_per_second = 45;
    int min_version = kMinServerVersion;  // refused below: "too old"
    int max_version = kMaxServerVersion;
};

class Client;

// TWS refuses a session whose client id another session holds with this notice, then closes.
inline constexpr int kClientIdInUse = 326;

enum class RouteKind { Request, Positions, PositionUpdates, OpenOrders, OrderUpdates, OrderWaiter, MarketData };

class Subscription {
public:
    enum class Status { Message, Timeout, Ended };

    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription();

    // Waits up to `timeout` for the next message.
    Status next(Millis timeout, Incoming& out);
    // The next message if one is waiting; Ended once the connection ended and the queue is empty.
    Status try_next(Incoming& out);
    int request_id() const { return request_id_; }
    // Removes the route and sends the cancel, if the request has one. Also done on destruction.
    void cancel();

private:
    friend class Client;
    std::weak_ptr<Client> client_;
    uint64_t token_ = 0;
    int request_id_ = -1;
    std::string cancel_payload_;
    RouteKind kind_ = RouteKind::Request;
    Receiver<Incoming> receiver_;
    std::shared_ptr<std::unique_lock<std::mutex>> gate_;  // one positions / open-orders fetch at a time
};

// Why a connection could not be opened, for the advice given to the trader.
enum class ConnectFailure {
    Other,
    Refused,                // nothing accepts connections at the address
    ClosedDuringHandshake,  // TWS closed the socket before the session was ready
    Reset,                  // the peer reset the connection
    TooOld,                 // the server version is below the floor
};

class Client : public std::enable_shared_from_this<Client> {
public:
    // Tries every address `host` resolves to, each with its share of the connect timeout. Error
    // texts are the client's own: the system's text for a refused or reset connection, "failed
    // to fill whole buffer" when TWS closes the socket during the handshake, "TWS / IB Gateway
    // too old" below the version floor; `failure` receives which of these it was. When TWS
    // refused the session with a notice (such as kClientIdInUse), `refusal_code` receives its
    // code; otherwise it is set to 0.
    static Result<std::shared_ptr<Client>> connect(const std::string& host, uint16_t port, int client_id,
                                                   const ClientOptions& options = {},
                                                   int* refusal_code = nullptr, ConnectFailure* failure = nullptr);
    // The same over addresses already resolved, tried in the given order.
    static Result<std::shared_ptr<Client>> connect(const std::vector<net::TcpEndpoint>& addresses, int client_id,
                                                   const ClientOptions& options = {},
                                                   int* refusal_code = nullptr, ConnectFailure* failure = nullptr);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    int server_version() const { return server_version_; }
    const std::string& connection_time() const { return connection_time_; }
    int client_id() const { return client_id_; }
    const ClientOptions& options() const { return options_; }
    bool connected() const { return connected_.load(); }
    // Why the connection ended; empty while it is up.
    std::string close_reason() const;
    // TWS's own link to IB, as its notices 1100, 1101 and 1102 tell it. While it is down the
    // socket stays up but no order can be routed, and place_order refuses.
    bool ib_link_down() const { return ib_link_down_.load(); }
    // How often TWS said its link came back with the market data subscriptions lost (1101);
    // each one asks for every subscription again.
    uint64_t subscriptions_lost() const { return subscriptions_lost_.load(); }
    // The port TWS said it moved its API socket to (1300) before it dropped this connection.
    std::optional<uint16_t> moved_to_port() const;

    // Asks TWS again and waits for the answer (request_timeout).
    Result<std::vector<std::string>> managed_accounts();
    // Position records, answered by the list and its end. A current-time request goes out just
    // ahead of the positions request, so the answer to it marks where this request's answers
    // begin: position updates still on the way from an earlier request come before it.
    Result<Subscription> positions();
    // Every position, then each change as it happens (TWS keeps the subscription until it is
    // cancelled). While it is open a positions fetch leaves TWS's subscription in place: TWS
    // keeps one per connection, and cancelling it would end the updates too.
    Result<Subscription> position_updates();
    // Asks for the whole list again on an open position_updates subscription.
    Result<void> request_positions_again();
    Result<Subscription> all_open_orders();
    Result<Subscription> account_summary(const std::string& group, const std::string& tags);
    Result<Subscription> pnl(const std::string& account, const std::string& model_code);
    // Open orders, order statuses, executions, commissions and notices about orders, as they come.
    Result<Subscription> order_updates();
    Result<Subscription> matching_symbols(const std::string& pattern);
    Result<Subscription> contract_details(const StockContract& contract);
    // Gives the ticket the next order id (from the counter TWS seeded) and sends it, both under
    // the write lock, so that orders reach TWS in the order of their ids (TWS refuses an id
    // below one it has seen with 103). Answers the id.
    Result<int64_t> place_order(OrderTicket ticket);
    // The ticket this client sent under an order id (the latest kSentOrdersKept), so that a
    // refusal that comes without any order record can still say what was refused.
    std::optional<OrderTicket> sent_order(int64_t order_id) const;
    static constexpr size_t kSentOrdersKept = 1000;
    // Statuses and notices for the order, registered before the cancel goes out.
    Result<Subscription> cancel_order(int64_t order_id);

    // Every market-data message (ticks, data types, depth rows, tick-by-tick trades) and every
    // notice about a market-data request, in the order they arrive, on one stream.
    Result<Subscription> market_data_stream();
    // Each sends its request and answers its id; what comes back arrives on the market-data
    // stream, tagged with that id.
    Result<int> request_quotes(const StockContract& contract);
    Result<int> request_depth(const StockContract& contract, int rows, bool smart);
    Result<int> request_trades(const StockContract& contract);
    Result<void> cancel_quotes(int req_id);
    Result<void> cancel_depth(int req_id, bool smart);
    Result<void> cancel_trades(int req_id);
    // Connection-wide: 1 live, 2 frozen, 3 delayed when live is not permitted, 4 delayed frozen.
    Result<void> request_market_data_type(int type);

private:
    friend class Subscription;
    struct Route {
        RouteKind kind;
        int64_t id;
        Sender<Incoming> sender;
    };

    Client(std::unique_ptr<net::TcpConnection> connection, int client_id, ClientOptions options);
    Result<void> handshake(int client_id);
    void start_reader();
    void read_loop();
    void dispatch(Incoming message);
    void follow_ib_link(const ErrorNotice& notice);
    void end_connection(const std::string& reason);
    // Shuts the socket so that the reader sees the end and every subscription ends.
    void fail_connection(const std::string& reason);
    Result<void> send(const std::string& payload, Pacer::Priority priority = Pacer::Priority::Other);
    // Whole frames (one or more), each counted by the pacer.
    Result<void> send_raw(const std::string& bytes, Pacer::Priority priority = Pacer::Priority::Other);
    Result<void> write_locked(const std::string& bytes);  // write_mutex_ held
    Result<void> require_version(int min_version, const char* what) const;
    // `request` is one payload, or whole frames when `framed` (several requests in one write).
    Result<Subscription> open_route(RouteKind kind, int64_t id, const std::string& request,
                                    std::string cancel_payload, std::mutex* gate, bool framed = false,
                                    bool asks_current_time = false);
    // Writes frames that ask for the current time once, noting who asked: the answers carry no
    // request id and come back in the order they were asked for.
    Result<void> send_asking_current_time(const std::string& bytes, bool probe);
    void send_idle_probe();
    void remove_route(uint64_t token);
    bool has_route(RouteKind kind) const;
    Result<int> send_market_data_request(int id, const std::string& payload);
    int new_request_id() { return next_request_id_.fetch_add(1); }

    std::unique_ptr<net::TcpConnection> connection_;
    int client_id_ = 0;
    ClientOptions options_;
    int server_version_ = 0;
    std::string connection_time_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> closing_{false};
    std::atomic<bool> ib_link_down_{false};
    std::atomic<int> ib_link_lost_code_{1100};
    std::atomic<int> moved_to_port_{0};
    std::atomic<uint64_t> subscriptions_lost_{0};
    std::thread reader_;
    std::string handshake_leftover_;
    FrameBuffer pending_frames_;  // bytes read past the handshake

    Pacer pacer_;  // before write_mutex_ is taken: an order never waits behind a paced request
    std::mutex write_mutex_;

    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable changed_;
    std::map<uint64_t, Route> routes_;
    uint64_t next_token_ = 1;
    int64_t next_order_id_ = 0;
    std::vector<std::string> accounts_;
    uint64_t accounts_generation_ = 0;
    std::string close_reason_;
    int refusal_code_ = 0;
    ConnectFailure handshake_failure_ = ConnectFailure::Other;
    ConnectFailure send_failure_ = ConnectFailure::Other;  // of the last failed write
    std::map<int64_t, OrderTicket> sent_orders_;
    std::deque<bool> current_time_askers_;  // true: an idle probe, whose answer goes nowhere
    std::set<int64_t> market_data_ids_;  // notices with these ids belong to the market-data stream

    std::mutex positions_gate_;
    std::mutex open_orders_gate_;
    std::atomic<int> next_request_id_{90'000'001};
};

// TWS moved its API socket and drops the connection; its text names the new port.
inline constexpr int kApiPortMoved = 1300;

// Notices that are warnings or information, never the end of a request.
bool is_warning_code(int code);

// TWS's notices about its own link to IB's servers (1100 and 2110 lost; 1101, 1102 and 2106
// restored; always with id -1); they go to the order-update route as well, since no order can
// be routed while the link is down.
enum class IbLink { Lost, RestoredDataLost, RestoredDataKept };
std::optional<IbLink> ib_link_of(const ErrorNotice& notice);

}  // namespace tallyvox::ibkr::tws
