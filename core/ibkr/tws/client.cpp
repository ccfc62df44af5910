/*
 * Speaks the TWS socket protocol over one TCP connection and hands each decoded message to the
 * callers that want it. Connecting runs the handshake on the calling thread, then starts one
 * reader thread that decodes frames, watches for a dead link and routes messages. A request first
 * registers a route, then writes its bytes; the caller reads the answers from a Subscription,
 * whose cancel or destruction removes the route. Writers wait for the pacer, then take
 * write_mutex_, and take mutex_ for the shared tables only after that, never the other way round.
 * When the connection ends, the reader drops the remaining routes, which ends their subscriptions.
 */
#include "core/ibkr/tws/client.hpp"

#include <cerrno>
#include <cstring>
#include <type_traits>

#include "core/debug.hpp"
#include "core/ibkr/tws/decoder.hpp"
#include "core/ibkr/tws/wire.hpp"

namespace tallyvox::ibkr::tws {

namespace {

using Clock = std::chrono::steady_clock;

// The system's text, except that a reset keeps the lower-case wording its texts have always had.
std::string error_text(const std::error_code& e) {
    if (e == std::errc::connection_reset) return "connection reset by peer";
    return e.message();
}

// Callers of connect use this class of failure to tell apart cases that the error text alone would
// leave to string matching. Codes other than refused and reset, a timeout included, come out as
// Other.
ConnectFailure failure_of(const std::error_code& e) {
    if (e == std::errc::connection_refused) return ConnectFailure::Refused;
    if (e == std::errc::connection_reset) return ConnectFailure::Reset;
    return ConnectFailure::Other;
}

// Makes one attempt for connect_in_turn. On failure it returns null with `error` and `failure`
// filled in; since `failure` is overwritten by each attempt, the caller ends up with the class of
// the last address tried.
std::unique_ptr<net::TcpConnection> connect_one(const net::TcpEndpoint& address, Clock::time_point deadline,
                                                const ClientOptions& options, std::string& error,
                                                ConnectFailure& failure) {
    std::error_code code;
    auto connection = net::TcpConnection::open(address, deadline, code, error);
    failure = connection ? ConnectFailure::Other : failure_of(code);
    if (!connection) return connection;
    // Requests go out as small writes; without this they wait for delayed ACKs.
    connection->no_delay();
    connection->keep_alive(options.keepalive);
    return connection;
}

constexpr int kFarmBack = 2106;

// Pairs a notice code with what it says about the link between TWS and IB's servers, which is
// separate from the socket between this client and TWS: that socket stays up while the link is
// lost.
struct IbLinkNotice {
    int code;
    IbLink link;
};
constexpr IbLinkNotice kIbLinkNotices[] = {
    {1100, IbLink::Lost},
    {2110, IbLink::Lost},  // TWS lost its link to IB's servers; no order can be routed either
    {1101, IbLink::RestoredDataLost},
    {1102, IbLink::RestoredDataKept},
    {kFarmBack, IbLink::RestoredDataKept},  // the data farm is back: so is the link 2110 reported lost
};

// How many frames `bytes` holds (the handshake's "API\0" prefix is no frame of its own).
int frames_in(const std::string& bytes) {
    // Example: positions() sends two frames in one string. With bodies of 5 and 7 bytes, `at` goes
    // 0, 9, 20 and the count is 2, so the pacer charges for two messages although there is one
    // write.
    size_t at = std::string_view(bytes).substr(0, 4) == std::string_view("API\0", 4) ? 4 : 0;
    int count = 0;
    while (at + 4 <= bytes.size()) {
        // The length is big-endian. The casts through uint8_t keep a byte of 0x80 or more from
        // being sign-extended where char is signed, which would turn the length into a huge
        // number.
        const size_t length = (size_t(uint8_t(bytes[at])) << 24) | (size_t(uint8_t(bytes[at + 1])) << 16) |
                              (size_t(uint8_t(bytes[at + 2])) << 8) | size_t(uint8_t(bytes[at + 3]));
        at += 4 + length;
        ++count;
    }
    // Bytes too short to hold a length prefix still count as one message, so a write is never free
    // of charge to the pacer.
    return count == 0 ? 1 : count;
}

template <class T>
bool holds(const Incoming& m) {
    return std::holds_alternative<T>(m);
}

// Gives the id used to match a message with its Request route, or -1 where routing goes by type
// instead. Market-data messages get -1 for that reason. An ErrorNotice gets it too, because its id
// may be an order's; dispatch compares that id separately.
int request_id_of(const Incoming& m) {
    return std::visit(
        [](const auto& v) -> int {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, AccountSummaryRow> || std::is_same_v<T, AccountSummaryEnd> ||
                          std::is_same_v<T, PnL> || std::is_same_v<T, SymbolSamples> ||
                          std::is_same_v<T, ContractDetails> || std::is_same_v<T, ContractDataEnd> ||
                          std::is_same_v<T, ExecutionDataEnd>) {
                return v.req_id;
            } else if constexpr (std::is_same_v<T, Execution>) {
                return v.req_id;
            } else {
                return -1;
            }
        },
        m);
}

}  // namespace

// Decides how loudly a notice is treated: in the handshake a warning is not kept as the refusal
// reason, and in dispatch it goes to the debug log unless it concerns an order. Both ends of the
// range count. It has no say over the link state: 2110 is a warning here and still marks the link
// as lost through ib_link_of.
bool is_warning_code(int code) {
    if (code >= 2100 && code <= 2199) return true;
    // 110 (price not a multiple of the tick) is left out: the trader must hear of it.
    switch (code) {
        case 105: case 165: case 329: case 399: case 404: case 434: case 492: case 10167: return true;
        default: return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Subscription

Subscription::Subscription(Subscription&& other) noexcept
    : client_(std::move(other.client_)),
      token_(std::exchange(other.token_, 0)),
      request_id_(other.request_id_),
      cancel_payload_(std::move(other.cancel_payload_)),
      kind_(other.kind_),
      receiver_(std::move(other.receiver_)),
      gate_(std::move(other.gate_)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        // The subscription held so far must be ended before its fields are overwritten; otherwise
        // its route would stay in the client's table with nobody reading it, and its gate would be
        // released without the cancel having been sent.
        cancel();
        client_ = std::move(other.client_);
        // A token of 0 means that no route is owned. The source is left with it, so its destructor
        // neither removes the route that now belongs here nor sends the cancel.
        token_ = std::exchange(other.token_, 0);
        request_id_ = other.request_id_;
        cancel_payload_ = std::move(other.cancel_payload_);
        kind_ = other.kind_;
        receiver_ = std::move(other.receiver_);
        gate_ = std::move(other.gate_);
    }
    return *this;
}

Subscription::~Subscription() { cancel(); }

// Waits up to `timeout` for a message. Ended means the sender is gone, either because the
// connection ended or because this subscription was cancelled; Timeout means the route is still
// open and may yet deliver.
Subscription::Status Subscription::next(Millis timeout, Incoming& out) {
    switch (receiver_.recv_for(timeout, out)) {
        case RecvStatus::Value: return Status::Message;
        case RecvStatus::Timeout: return Status::Timeout;
        case RecvStatus::Disconnected: return Status::Ended;
    }
    return Status::Ended;
}

Subscription::Status Subscription::try_next(Incoming& out) {
    if (auto v = receiver_.try_recv()) {
        out = std::move(*v);
        return Status::Message;
    }
    Incoming ignored;
    // recv_for with zero wait tells an open but empty queue from an ended one.
    auto s = receiver_.recv_for(Millis(0), ignored);
    // A message can arrive between the two looks at the queue. It has already been taken out by
    // then, so it must be handed on here or it would be lost.
    if (s == RecvStatus::Value) {
        out = std::move(ignored);
        return Status::Message;
    }
    return s == RecvStatus::Disconnected ? Status::Ended : Status::Timeout;
}

// Can be called repeatedly: the token is zeroed the first time, so the cancel goes out at most
// once. The gate is let go last, after the cancel has been written, so that the next holder's
// request follows this cancel on the wire.
void Subscription::cancel() {
    if (token_ != 0) {
        if (auto client = client_.lock()) {
            client->remove_route(token_);
            // TWS does not tell the two kinds of position route apart: one cancel stops the
            // updates for both. Ending a one-time list therefore sends no cancel while an update
            // stream is open, as that stream would fall silent.
            const bool shared_at_tws = kind_ == RouteKind::Positions && client->has_route(RouteKind::PositionUpdates);
            if (!cancel_payload_.empty() && client->connected() && !shared_at_tws) (void)client->send(cancel_payload_);
        }
        token_ = 0;
    }
    receiver_.close();
    gate_.reset();
}

// ---------------------------------------------------------------------------------------------
// Connecting

Client::Client(std::unique_ptr<net::TcpConnection> connection, int client_id, ClientOptions options)
    : connection_(std::move(connection)),
      client_id_(client_id),
      options_(std::move(options)),
      pacer_(options_.max_messages_per_second) {}

// The order matters. The flag makes the reader treat the end as intended, opening the pacer frees
// waiting writers, and shutting the socket ends a blocked read; only then can the join return.
// After a failed handshake there is no reader to join.
Client::~Client() {
    closing_ = true;
    pacer_.open_all();
    connection_->shut_down();
    if (reader_.joinable()) reader_.join();
}

Result<std::shared_ptr<Client>> Client::connect(const std::string& host, uint16_t port, int client_id,
                                                const ClientOptions& options, int* refusal_code,
                                                ConnectFailure* failure) {
    if (refusal_code) *refusal_code = 0;
    if (failure) *failure = ConnectFailure::Other;
    std::string why;
    auto addresses = net::resolve_tcp(host, std::to_string(port), why);
    if (addresses.empty()) return Error::io("cannot resolve " + host + ": " + why);
    return connect(addresses, client_id, options, refusal_code, failure);
}

Result<std::shared_ptr<Client>> Client::connect(const std::vector<net::TcpEndpoint>& addresses, int client_id,
                                                const ClientOptions& options, int* refusal_code,
                                                ConnectFailure* failure) {
    // The out values are reset before anything can fail, so a caller never reads a code left over
    // from an earlier attempt.
    if (refusal_code) *refusal_code = 0;
    ConnectFailure last_failure = ConnectFailure::Other;
    if (failure) *failure = last_failure;
    std::string error;
    auto connection = net::connect_in_turn(
        addresses, Clock::now() + options.connect_timeout,
        [&](const net::TcpEndpoint& address, Clock::time_point deadline, std::string& why) {
            return connect_one(address, deadline, options, why, last_failure);
        },
        error);
    if (!connection) {
        if (failure) *failure = last_failure;
        return Error::io(error);
    }

    // The client must be owned by a shared_ptr before requests are made, because open_route takes
    // a weak pointer to it for the subscription.
    std::shared_ptr<Client> client(new Client(std::move(connection), client_id, options));
    // The refusal code and failure class live in the client, so they are copied out before it is
    // destroyed on return. The code is the last notice that was not a warning, or 0 if TWS sent
    // none.
    if (auto r = client->handshake(client_id); !r) {
        if (refusal_code) *refusal_code = client->refusal_code_;
        if (failure) *failure = client->handshake_failure_;
        return r.error();
    }
    // Started only after the handshake has succeeded: until then this thread reads the socket
    // itself, and two readers would split the frames between them.
    client->start_reader();
    return client;
}

Result<void> Client::handshake(int client_id) {
    // One deadline covers the whole handshake, so a peer that trickles messages cannot extend it.
    // It starts afresh after the TCP connect; with a connect_timeout of 5 s the two stages can
    // take about 10 s together.
    auto deadline = Clock::now() + options_.connect_timeout;
    FrameBuffer frames;
    std::string last_notice;

    // Returns the next whole frame, reading from the socket only when the buffer holds none.
    // `stage` is worked into the error text, and a refusal TWS gave earlier is appended, since the
    // timeout or close that follows it explains nothing by itself.
    auto read_payload = [&](const char* stage) -> Result<std::string> {
        char buf[4096];
        while (true) {
            if (auto p = frames.next()) return *p;
            if (frames.bad()) {
                return Error::io("bad message length " + std::to_string(frames.declared_length()) + " from TWS " +
                                 stage);
            }
            auto got = connection_->read_some(buf, sizeof buf, deadline);
            if (got.kind == net::TcpRead::Kind::Timeout) {
                return Error::io(std::string("TWS did not complete the handshake in time (") + stage + ")" +
                                 (last_notice.empty() ? "" : "; TWS said: " + last_notice));
            }
            if (got.kind == net::TcpRead::Kind::Closed) {
                handshake_failure_ = ConnectFailure::ClosedDuringHandshake;
                return Error::io(std::string("failed to fill whole buffer: TWS closed the connection ") + stage +
                                 (last_notice.empty() ? "" : "; TWS said: " + last_notice));
            }
            if (got.kind == net::TcpRead::Kind::Failed) {
                handshake_failure_ = failure_of(got.error);
                return Error::io(error_text(got.error) + " " + stage);
            }
            frames.append(buf, got.bytes);
        }
    };

    if (auto r = send_raw(handshake_bytes(kAdvertisedMinVersion, options_.max_version)); !r) {
        handshake_failure_ = send_failure_;
        return r.error();
    }
    while (true) {
        auto payload = read_payload("during the handshake");
        if (!payload) return payload.error();
        std::vector<std::string_view> fields;
        // The version reply has exactly two fields. Other frames, and a first field that is not a
        // number, are skipped rather than treated as failure; the deadline bounds how long that
        // can go on.
        if (!split_fields(*payload, fields) || fields.size() != 2) continue;
        auto version = parse_int(fields[0]);
        if (!version) continue;
        if (*version == -1) return Error::io("TWS asked to redirect to " + std::string(fields[1]) + "; not supported");
        server_version_ = static_cast<int>(*version);
        connection_time_ = std::string(fields[1]);
        break;
    }
    if (server_version_ < options_.min_version) {
        handshake_failure_ = ConnectFailure::TooOld;
        return Error::io("TWS / IB Gateway too old: server version " + std::to_string(server_version_) +
                         " is below " + std::to_string(options_.min_version) + "; upgrade TWS / IB Gateway");
    }
    if (server_version_ > options_.max_version) {
        return Error::io("unsupported server version " + std::to_string(server_version_) + " (this client speaks " +
                         std::to_string(options_.min_version) + " to " + std::to_string(options_.max_version) + ")");
    }
    if (auto r = send(start_api(client_id)); !r) {
        handshake_failure_ = send_failure_;
        return r.error();
    }

    bool have_accounts = false;
    bool have_order_id = false;
    // The session counts as ready once both the account list and the first order id are in, in
    // whichever order they come. Without the id, place_order would have no number to start from.
    while (!(have_accounts && have_order_id)) {
        auto payload = read_payload("before the session was ready");
        if (!payload) return payload.error();
        auto decoded = decode_message(*payload, server_version_);
        if (auto* bad = std::get_if<DecodeError>(&decoded)) {
            log_line("[ibkr] dropped TWS message " + std::to_string(bad->msg_id) + ": " + bad->message);
            // An undecodable message costs only itself: the frame length has already marked where
            // the next one begins, so reading can go on.
            continue;
        }
        auto& msg = std::get<Incoming>(decoded);
        if (auto* m = std::get_if<ManagedAccounts>(&msg)) {
            accounts_ = m->accounts;
            ++accounts_generation_;
            have_accounts = true;
        } else if (auto* n = std::get_if<NextValidId>(&msg)) {
            next_order_id_ = n->order_id;
            have_order_id = true;
        } else if (auto* e = std::get_if<ErrorNotice>(&msg)) {
            if (!is_warning_code(e->code)) {
                last_notice = std::to_string(e->code) + " " + e->message;
                refusal_code_ = e->code;
            }
            debug_line("[ibkr] TWS notice " + std::to_string(e->code) + ": " + e->message);
        }
    }
    // Whole messages already buffered are kept for the reader, which dispatches them before
    // anything newer. They are framed again because the string joins several payloads and would
    // otherwise lose the borders between them.
    handshake_leftover_.clear();
    while (auto p = frames.next()) {
        handshake_leftover_ += frame_payload(*p);
    }
    // Bytes of a frame not yet complete stay in `frames` and go on to the reader.
    connected_ = true;
    pending_frames_ = std::move(frames);
    return {};
}

void Client::start_reader() {
    reader_ = std::thread([this] { read_loop(); });
}

// Body of the reader thread, from the handshake's leftovers to the end of the connection. However
// the loop ends, it passes through end_connection, so waiting callers and subscribers are
// released.
void Client::read_loop() {
    FrameBuffer frames = std::move(pending_frames_);
    char buf[65536];
    std::string reason;
    // Messages that arrived together with the end of the handshake.
    if (!handshake_leftover_.empty()) {
        FrameBuffer early;
        early.append(handshake_leftover_.data(), handshake_leftover_.size());
        while (auto p = early.next()) {
            auto decoded = decode_message(*p, server_version_);
            if (auto* m = std::get_if<Incoming>(&decoded)) dispatch(std::move(*m));
        }
        handshake_leftover_.clear();
    }
    // The link is timed on whole messages, not bytes: a length prefix whose message never
    // completes would otherwise swallow everything after it while the bytes keep the timer happy.
    auto last_message = Clock::now();
    // Set while a probe awaits an answer. It also selects the deadline: with an idle_probe of 30 s
    // and a probe_answer of 10 s, a link silent from second 0 is probed at 30 and given up at 40.
    std::optional<Clock::time_point> probe_sent;
    bool given_up = false;
    auto on_quiet = [&] {
        if (!probe_sent) {
            // Noted before sending, so the time spent in the pacer and in the write counts against
            // the answer time.
            probe_sent = Clock::now();
            send_idle_probe();
        } else {
            fail_connection("TWS did not answer within " + std::to_string(options_.probe_answer.count()) +
                            " ms of a current-time request after " + std::to_string(options_.idle_probe.count()) +
                            " ms without a whole message");
            given_up = true;  // the read now ends with the shut socket
        }
    };
    while (true) {
        bool completed = false;
        while (auto p = frames.next()) {
            completed = true;
            auto decoded = decode_message(*p, server_version_);
            if (auto* bad = std::get_if<DecodeError>(&decoded)) {
                log_line("[ibkr] dropped TWS message " + std::to_string(bad->msg_id) + ": " + bad->message);
                continue;
            }
            dispatch(std::move(std::get<Incoming>(decoded)));
        }
        // Any whole frame proves the link alive, even one that could not be decoded or that does
        // not answer the probe, so both timers start over.
        if (completed) {
            last_message = Clock::now();
            probe_sent.reset();
        }
        if (frames.bad()) {
            reason = "bad message length " + std::to_string(frames.declared_length()) + " from TWS";
            break;
        }
        const auto deadline = probe_sent ? *probe_sent + options_.probe_answer : last_message + options_.idle_probe;
        // Checked before each read, because a read that keeps getting bytes of an unfinished
        // message returns data and never reports a timeout.
        if (!given_up && Clock::now() >= deadline) {
            on_quiet();
            continue;
        }
        // Once given up, the old deadline has passed and would end each read at once. Reading
        // without one waits for the end that the shut socket brings.
        auto got = given_up ? connection_->read_some(buf, sizeof buf) : connection_->read_some(buf, sizeof buf, deadline);
        if (got.kind == net::TcpRead::Kind::Timeout) {
            on_quiet();
            continue;
        }
        if (got.kind == net::TcpRead::Kind::Closed) {
            // Bytes left in the buffer mean the last message was cut off, which is worth telling
            // apart from an orderly close.
            reason = frames.pending() > 0 ? "TWS closed the connection in the middle of a message"
                                          : "TWS closed the connection";
            break;
        }
        if (got.kind != net::TcpRead::Kind::Data) {
            reason = got.error == std::errc::connection_reset ? "TWS connection reset by peer"
                                                               : "TWS connection error: " + error_text(got.error);
            break;
        }
        frames.append(buf, got.bytes);
    }
    // A close begun by the destructor is no event to report: the empty reason suppresses the log
    // line, and the stored text becomes the one for a close by this client.
    if (closing_) reason.clear();
    end_connection(reason);
}

// Runs last on the reader thread. connected_ is cleared and the table emptied under one lock, and
// open_route checks the flag under that same lock, so no route can slip in afterwards and wait
// forever. The routes are destroyed after the lock is released, so that closing their channels
// does not happen under it.
void Client::end_connection(const std::string& reason) {
    pacer_.open_all();  // nobody waits to write to a closed connection
    std::map<uint64_t, Route> routes;
    {
        std::lock_guard lock(mutex_);
        connected_ = false;
        // The first reason stands. If a write timed out and fail_connection shut the socket, the
        // reader then merely sees a close; the timeout is what callers should be told.
        if (close_reason_.empty()) close_reason_ = reason.empty() ? "connection closed by this client" : reason;
        routes.swap(routes_);
    }
    changed_.notify_all();
    if (!reason.empty()) log_line("[ibkr] TWS connection ended: " + close_reason());
    // Dropping the senders ends every subscription.
    routes.clear();
}

std::string Client::close_reason() const {
    std::lock_guard lock(mutex_);
    return close_reason_;
}

// Shuts the socket but leaves the routes alone; the reader's read then ends and end_connection
// does the rest. It is called with write_mutex_ held after a failed write, so it must not take
// that mutex, and its callers must not hold mutex_.
void Client::fail_connection(const std::string& reason) {
    {
        std::lock_guard lock(mutex_);
        if (close_reason_.empty()) close_reason_ = reason;
        connected_ = false;
    }
    log_line("[ibkr] closing the TWS connection: " + reason);
    connection_->shut_down();
}

void Client::send_idle_probe() {
    debug_line("[ibkr] TWS quiet for " + std::to_string(options_.idle_probe.count()) + " ms; asking the current time");
    (void)send_asking_current_time(frame_payload(req_current_time()), /*probe=*/true);
}

// Current-time answers carry no request id, so they are matched with their askers by order alone.
// Holding write_mutex_ over both the queue entry and the write keeps the queue in wire order. The
// entry comes first because the answer may arrive before the write returns.
Result<void> Client::send_asking_current_time(const std::string& bytes, bool probe) {
    // A probe goes ahead of the queue: it is what tells a dead link from a slow one.
    pacer_.wait_turn(probe ? Pacer::Priority::Order : Pacer::Priority::Other, frames_in(bytes));
    std::lock_guard write(write_mutex_);
    {
        std::lock_guard lock(mutex_);
        current_time_askers_.push_back(probe);
    }
    return write_locked(bytes);
}

Result<void> Client::send(const std::string& payload, Pacer::Priority priority) {
    return send_raw(frame_payload(payload), priority);
}

Result<void> Client::send_raw(const std::string& bytes, Pacer::Priority priority) {
    // The wait comes before the lock: a low-priority sender that waited while holding write_mutex_
    // would keep orders from overtaking it.
    pacer_.wait_turn(priority, frames_in(bytes));
    std::lock_guard lock(write_mutex_);
    return write_locked(bytes);
}

// The caller must hold write_mutex_, or two messages could mix on the wire. A failed write closes
// the whole connection, not just this request.
Result<void> Client::write_locked(const std::string& bytes) {
    auto written = connection_->write(bytes, options_.send_timeout);
    if (written.ok()) return {};
    send_failure_ = failure_of(written.error);
    const std::string error = written.timed_out ? "timed out sending to TWS" : error_text(written.error);
    // Part of a frame may be out already; TWS would read the next frame from its middle.
    if (written.sent > 0) {
        fail_connection("a message to TWS was cut short (" + error + ")");
    } else {
        fail_connection("sending to TWS failed (" + error + ")");
    }
    return Error::io(error);
}

// Turns a server that lacks a feature into an error for the caller before anything is sent.
// Reaching the minimum is enough: version 67 passes a check for 67, and 66 does not.
Result<void> Client::require_version(int min_version, const char* what) const {
    if (server_version_ < min_version) {
        return Error::io("TWS / IB Gateway too old for " + std::string(what) + " (server version " +
                         std::to_string(server_version_) + ", needs " + std::to_string(min_version) + ")");
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Routing

std::optional<IbLink> ib_link_of(const ErrorNotice& notice) {
    // Only a notice with id -1 concerns the session as a whole; the same number with another id
    // belongs to a request or an order.
    if (notice.id != -1) return std::nullopt;
    for (const auto& known : kIbLinkNotices) {
        if (known.code == notice.code) return known.link;
    }
    return std::nullopt;
}

// The stored number is 0 or less until a move has been announced, which comes out as no port. The
// cast cannot cut anything off, as follow_ib_link stores only 1 to 65535.
std::optional<uint16_t> Client::moved_to_port() const {
    const int port = moved_to_port_.load();
    if (port <= 0) return std::nullopt;
    return static_cast<uint16_t>(port);
}

// Updates the session state that place_order and moved_to_port read. It runs before dispatch takes
// mutex_, and these fields are read elsewhere without that lock.
void Client::follow_ib_link(const ErrorNotice& notice) {
    if (notice.id == -1 && notice.code == kApiPortMoved) {
        // "... Please reconnect on port 7497": the last number of the text.
        const auto end = notice.message.find_last_of("0123456789");
        if (end != std::string::npos) {
            // In "port 7497" the last digit is at 8 and the last non-digit before it at 4, so four
            // characters are taken from position 5. A full stop after the number does no harm,
            // because the search starts from the last digit.
            const auto start = notice.message.find_last_not_of("0123456789", end);
            const auto digits = notice.message.substr(start == std::string::npos ? 0 : start + 1,
                                                      end - (start == std::string::npos ? 0 : start + 1) + 1);
            if (auto port = parse_int(digits); port && *port > 0 && *port <= 65535) {
                moved_to_port_ = static_cast<int>(*port);
                log_line("[ibkr] TWS moved its API socket to port " + digits + " (1300)");
            }
        }
    }
    const auto link = ib_link_of(notice);
    if (!link) return;
    // Stored before the flag is raised, so that an order refused because of the flag can name the
    // code behind it.
    if (*link == IbLink::Lost) ib_link_lost_code_ = notice.code;
    ib_link_down_ = *link == IbLink::Lost;
    // Only this kind of return means that the subscriptions did not survive. The count grows with
    // each such loss, so a holder that remembers the previous value can notice one it did not see
    // happen.
    if (*link == IbLink::RestoredDataLost) ++subscriptions_lost_;
}

// Runs on the reader thread and passes one message to each route that wants it, which may be
// several or none. mutex_ is held from the matching to the last send, because the targets point
// into routes_ and a concurrent cancel would leave them dangling.
void Client::dispatch(Incoming message) {
    // Taken before follow_ib_link changes it; afterwards a 2106 that ends a loss would look the
    // same as a routine one.
    const bool link_was_down = ib_link_down_;
    if (const auto* notice = std::get_if<ErrorNotice>(&message)) follow_ib_link(*notice);
    std::vector<Sender<Incoming>*> targets;
    std::unique_lock lock(mutex_);
    if (auto* n = std::get_if<NextValidId>(&message)) {
        // The counter only moves up. If the next id is 105 and TWS reports 101, 105 stays, so ids
        // already given to orders are not handed out again.
        if (n->order_id > next_order_id_) next_order_id_ = n->order_id;
        return;
    }
    if (auto* m = std::get_if<ManagedAccounts>(&message)) {
        accounts_ = m->accounts;
        ++accounts_generation_;
        lock.unlock();
        changed_.notify_all();
        return;
    }
    if (holds<CurrentTime>(message) && !current_time_askers_.empty()) {
        // The oldest asker gets the answer. One meant for a probe stops here; passed on, it could
        // be taken by an open Positions route for the answer to its own request.
        const bool probe = current_time_askers_.front();
        current_time_askers_.pop_front();
        if (probe) return;
    }
    const int req_id = request_id_of(message);
    const bool is_market_data = holds<TickPrice>(message) || holds<TickSize>(message) ||
                                holds<MarketDataType>(message) || holds<DepthRow>(message) ||
                                holds<TickByTick>(message);
    // An execution with id -1 came unasked and is order news. One that carries a request's id is
    // an answer and goes to that request's route alone.
    bool is_order_message = holds<OpenOrder>(message) || holds<OrderStatus>(message) ||
                            holds<CommissionReport>(message) ||
                            (holds<Execution>(message) && std::get<Execution>(message).req_id == -1);
    const auto* notice = std::get_if<ErrorNotice>(&message);
    // TWS says its data farm is fine (2106) at every connect; that is news only when it ends a
    // loss of the link.
    const bool link_news = notice && ib_link_of(*notice) && (notice->code != kFarmBack || link_was_down);
    bool notice_for_request = false;
    // Request ids and order ids both arrive in the same notice field. An id known as market data,
    // or held by an open Request route, is taken as a request's; other ids from 0 up are treated
    // as an order's.
    const bool notice_for_market_data = notice && market_data_ids_.count(notice->id) > 0;
    if (notice_for_market_data) notice_for_request = true;
    if (notice) {
        for (auto& [token, route] : routes_) {
            if (route.kind == RouteKind::Request && route.id == notice->id) notice_for_request = true;
        }
    }
    for (auto& [token, route] : routes_) {
        bool wants = false;
        switch (route.kind) {
            case RouteKind::Request:
                // The check for 0 or more keeps messages without a request id, which carry -1,
                // away from this comparison.
                wants = (req_id >= 0 && req_id == route.id) || (notice && notice->id == route.id);
                break;
            case RouteKind::Positions:
                // The current-time answer is passed along as a marker, because positions() asks
                // for the time just ahead of the list.
                wants = holds<PositionData>(message) || holds<PositionEnd>(message) || holds<CurrentTime>(message);
                break;
            case RouteKind::PositionUpdates:
                wants = holds<PositionData>(message) || holds<PositionEnd>(message);
                break;
            case RouteKind::OpenOrders:
                wants = holds<OpenOrder>(message) || holds<OrderStatus>(message) || holds<OpenOrderEnd>(message);
                break;
            case RouteKind::OrderUpdates:
                wants = is_order_message || (notice && notice->id >= 0 && !notice_for_request) || link_news;
                break;
            case RouteKind::MarketData:
                wants = is_market_data || notice_for_market_data;
                break;
            case RouteKind::OrderWaiter:
                // A waiter is answered by a status of its order or by a notice about it, which is
                // how a refused cancel shows. The order stream receives the same message
                // independently of this.
                if (auto* s = std::get_if<OrderStatus>(&message)) wants = s->order_id == route.id;
                if (notice) wants = notice->id == route.id;
                break;
        }
        if (wants) targets.push_back(&route.sender);
    }
    // A notice about an order (its id is the order's, not a request's) is written even when the
    // order stream takes it: for some refusals it is the only trace the order leaves.
    const bool about_order = notice && notice->id >= 0 && !notice_for_request;
    // `notice` points into `message`, so the line must be built before the sends below move the
    // message away.
    if (notice && (targets.empty() || about_order)) {
        std::string line = "[ibkr] TWS notice " + std::to_string(notice->code) + " (id " + std::to_string(notice->id) +
                           "): " + notice->message;
        // A warning about one of the orders (399: held until the open) is the trader's business.
        if (is_warning_code(notice->code) && !about_order) debug_line(line); else log_line(line);
    }
    for (size_t i = 0; i < targets.size(); ++i) {
        // The last target takes the message itself and the earlier ones get copies, so the usual
        // single receiver costs no copy. Moving any sooner would leave the later targets an
        // emptied message.
        if (i + 1 == targets.size()) targets[i]->send(std::move(message));
        else targets[i]->send(message);
    }
}

// Common path of the calls that return a Subscription. The route is entered before the request is
// written, because the reader may see the answer before the write returns. An empty `request`
// opens a route that only listens.
Result<Subscription> Client::open_route(RouteKind kind, int64_t id, const std::string& request,
                                        std::string cancel_payload, std::mutex* gate, bool framed,
                                        bool asks_current_time) {
    Subscription sub;
    // Blocks until the previous holder of the gate has cancelled or dropped its subscription, so a
    // thread that still holds one must let it go before asking again. It is taken before mutex_,
    // which the reader needs to deliver what the holder is waiting for.
    if (gate) sub.gate_ = std::make_shared<std::unique_lock<std::mutex>>(*gate);
    auto [sender, receiver] = Channel<Incoming>::make();
    {
        std::lock_guard lock(mutex_);
        if (!connected_) return Error::io("not connected to TWS: " + close_reason_);
        sub.token_ = next_token_++;
        routes_.emplace(sub.token_, Route{kind, id, std::move(sender)});
    }
    // A weak pointer, so that a forgotten subscription does not keep the connection open.
    sub.client_ = weak_from_this();
    sub.kind_ = kind;
    sub.request_id_ = static_cast<int>(kind == RouteKind::Request ? id : -1);
    sub.receiver_ = std::move(receiver);
    if (!request.empty()) {
        // A cancel is an order message: it goes ahead of the queue too.
        const auto priority = kind == RouteKind::OrderWaiter ? Pacer::Priority::Order : Pacer::Priority::Other;
        auto sent = asks_current_time ? send_asking_current_time(request, /*probe=*/false)
                    : framed          ? send_raw(request, priority)
                                      : send(request, priority);
        if (auto& r = sent; !r) {
            // After a failed write the route is taken back and the token zeroed, so that
            // destroying `sub` on return does not try to cancel a request that was never made.
            remove_route(sub.token_);
            sub.token_ = 0;
            return r.error();
        }
    }
    sub.cancel_payload_ = std::move(cancel_payload);
    return sub;
}

bool Client::has_route(RouteKind kind) const {
    std::lock_guard lock(mutex_);
    for (const auto& [token, route] : routes_) {
        if (route.kind == kind) return true;
    }
    return false;
}

// The route is moved out and destroyed after the lock is released, as in end_connection. An
// unknown token is no error: the end of the connection may have emptied the table first.
void Client::remove_route(uint64_t token) {
    std::optional<Route> removed;
    {
        std::lock_guard lock(mutex_);
        auto it = routes_.find(token);
        if (it == routes_.end()) return;
        removed.emplace(std::move(it->second));
        routes_.erase(it);
    }
}

// ---------------------------------------------------------------------------------------------
// Requests

Result<std::vector<std::string>> Client::managed_accounts() {
    uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (!connected_) return Error::io("not connected to TWS: " + close_reason_);
        // The answer has no id, so it is recognised by the counter having moved. Reading the
        // counter before the send matters: an answer that arrives before the wait begins is then
        // still noticed.
        generation = accounts_generation_;
    }
    if (auto r = send(req_managed_accounts()); !r) return r.error();
    std::unique_lock lock(mutex_);
    bool answered = changed_.wait_for(lock, options_.request_timeout,
                                      [&] { return accounts_generation_ != generation || !connected_; });
    // Looked at before the connection state, so a list that arrived just before the connection
    // ended is still returned.
    if (accounts_generation_ != generation) return accounts_;
    if (!answered) return Error::io("TWS did not answer the managed-accounts request");
    return Error::io("connection to TWS ended: " + close_reason_);
}

Result<Subscription> Client::positions() {
    if (auto r = require_version(67, "positions"); !r) return r.error();
    // Position messages carry no request id, so the gate lets only one such list run at a time.
    // Both requests go out in a single write, which keeps other messages from coming between the
    // time marker and the list.
    return open_route(RouteKind::Positions, -1, frame_payload(req_current_time()) + frame_payload(req_positions()),
                      tws::cancel_positions(), &positions_gate_, /*framed=*/true,
                      /*asks_current_time=*/true);
}

Result<Subscription> Client::position_updates() {
    if (auto r = require_version(67, "positions"); !r) return r.error();
    // Opened without the gate, because this stream stays open for long and would otherwise block
    // positions() for as long as it lives.
    return open_route(RouteKind::PositionUpdates, -1, req_positions(), tws::cancel_positions(), nullptr);
}

// Opens no route of its own: the answer goes to the position routes already open, and is dropped
// if there are none.
Result<void> Client::request_positions_again() { return send(req_positions()); }

Result<Subscription> Client::all_open_orders() {
    // The answers have no request id, hence the gate. The cancel payload is empty because the list
    // ends by itself, so dropping the subscription only removes the route.
    return open_route(RouteKind::OpenOrders, -1, req_all_open_orders(), "", &open_orders_gate_);
}

Result<Subscription> Client::account_summary(const std::string& group, const std::string& tags) {
    if (auto r = require_version(67, "account summaries"); !r) return r.error();
    int id = new_request_id();
    // The id goes into the request, the cancel and the route alike, so several summaries can run
    // side by side without mixing their rows.
    return open_route(RouteKind::Request, id, req_account_summary(id, group, tags), cancel_account_summary(id),
                      nullptr);
}

Result<Subscription> Client::pnl(const std::string& account, const std::string& model_code) {
    if (auto r = require_version(127, "P&L"); !r) return r.error();
    if (!is_sendable_text(account)) return Error::io("account code is not printable ASCII");
    int id = new_request_id();
    return open_route(RouteKind::Request, id, req_pnl(id, account, model_code), tws::cancel_pnl(id), nullptr);
}

// Sends nothing; it only starts listening. Messages that came before the call are not replayed, so
// open it before placing orders whose first answers matter.
Result<Subscription> Client::order_updates() { return open_route(RouteKind::OrderUpdates, -1, "", "", nullptr); }

Result<Subscription> Client::matching_symbols(const std::string& pattern) {
    if (auto r = require_version(108, "symbol matching"); !r) return r.error();
    if (!is_sendable_text(pattern)) return Error::io("the pattern is not printable ASCII");
    int id = new_request_id();
    return open_route(RouteKind::Request, id, req_matching_symbols(id, pattern), "", nullptr);
}

Result<Subscription> Client::contract_details(const StockContract& contract) {
    if (!is_sendable_text(contract.symbol)) return Error::io("the symbol is not printable ASCII");
    int id = new_request_id();
    return open_route(RouteKind::Request, id, req_contract_details(id, contract), "", nullptr);
}

// Returns the order's id once its bytes are written. That is no acceptance by TWS: the status or
// refusal comes later through the order-update route.
Result<int64_t> Client::place_order(OrderTicket ticket) {
    if (!is_sendable_text(ticket.contract.symbol) || !is_sendable_text(ticket.account)) {
        return Error::io("symbol and account must be printable ASCII");
    }
    pacer_.wait_turn(Pacer::Priority::Order);
    std::lock_guard write(write_mutex_);
    // Checked after the wait and under the write lock, as the state may have changed meanwhile.
    // end_connection also frees waiters from the pacer, and those must be turned away here.
    if (!connected_) return Error::io("not connected to TWS: " + close_reason());
    if (ib_link_down_) {
        return Error::io("TWS has lost its connection to IB (" + std::to_string(ib_link_lost_code_.load()) +
                         "); no order can be routed until it is restored");
    }
    {
        std::lock_guard lock(mutex_);
        // The id is taken while write_mutex_ is held, so ids reach TWS in rising order: of two
        // threads given 101 and 102, the second cannot write first. A write that fails still uses
        // up its id.
        ticket.order_id = next_order_id_++;
        // Kept before the write: TWS may answer before this call returns.
        sent_orders_[ticket.order_id] = ticket;
        if (sent_orders_.size() > kSentOrdersKept) sent_orders_.erase(sent_orders_.begin());
    }
    if (auto sent = write_locked(frame_payload(tws::place_order(ticket, server_version_))); !sent) {
        return sent.error();
    }
    return ticket.order_id;
}

// Returns a copy, since the table can change as soon as the lock is released. An order missing
// here may still exist at TWS: the table holds only orders placed through this client, and not
// more than kSentOrdersKept of them.
std::optional<OrderTicket> Client::sent_order(int64_t order_id) const {
    std::lock_guard lock(mutex_);
    auto it = sent_orders_.find(order_id);
    if (it == sent_orders_.end()) return std::nullopt;
    return it->second;
}

Result<Subscription> Client::cancel_order(int64_t order_id) {
    // The waiter route is matched by order id and the request is sent with order priority.
    // Cancelling the returned subscription only stops the waiting; it does not take back the
    // cancel request.
    return open_route(RouteKind::OrderWaiter, order_id, tws::cancel_order(order_id, server_version_), "", nullptr);
}

// ---------------------------------------------------------------------------------------------
// Market data

Result<Subscription> Client::market_data_stream() { return open_route(RouteKind::MarketData, -1, "", "", nullptr); }

Result<int> Client::send_market_data_request(int id, const std::string& payload) {
    {
        std::lock_guard lock(mutex_);
        market_data_ids_.insert(id);  // before the request goes out, so that no refusal is missed
    }
    if (auto r = send(payload); !r) return r.error();
    return id;
}

// Returns only the request id. The data, and any refusal, arrive on the routes from
// market_data_stream(), so one of those should be open before the request is made.
Result<int> Client::request_quotes(const StockContract& contract) {
    if (!is_sendable_text(contract.symbol)) return Error::io("the symbol is not printable ASCII");
    const int id = new_request_id();
    return send_market_data_request(id, req_mkt_data(id, contract));
}

Result<int> Client::request_depth(const StockContract& contract, int rows, bool smart) {
    if (!is_sendable_text(contract.symbol)) return Error::io("the symbol is not printable ASCII");
    const int id = new_request_id();
    return send_market_data_request(id, req_mkt_depth(id, contract, rows, smart));
}

Result<int> Client::request_trades(const StockContract& contract) {
    if (!is_sendable_text(contract.symbol)) return Error::io("the symbol is not printable ASCII");
    const int id = new_request_id();
    return send_market_data_request(id, req_tick_by_tick_trades(id, contract));
}

// The id stays known after a cancel: TWS may still answer for it, and that answer belongs to
// the market-data stream, not to the orders.
Result<void> Client::cancel_quotes(int req_id) { return send(cancel_mkt_data(req_id)); }
Result<void> Client::cancel_depth(int req_id, bool smart) { return send(cancel_mkt_depth(req_id, smart)); }
Result<void> Client::cancel_trades(int req_id) { return send(cancel_tick_by_tick(req_id)); }

Result<void> Client::request_market_data_type(int type) {
    // Refused here, so a type such as 0 or 5 becomes an error for this caller; a notice from TWS
    // would reach it only by way of a stream or the log.
    if (type < 1 || type > 4) return Error::io("market data type " + std::to_string(type) + " is not 1 to 4");
    return send(req_market_data_type(type));
}

}  // namespace tallyvox::ibkr::tws
