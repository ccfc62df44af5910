// The one translation unit that carries Beast on the server side.
#include "sim/dxtrade/server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

namespace tallyvox::sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Returns -1 for a character that is not a hex digit, which percent_decode uses to tell a real
// escape from a stray percent sign.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes a query component, where "+" also means a space: "a%20b+c" becomes "a b c". A percent
// sign without two hex digits after it is kept as it stands, so "50%" and "%zz" come out unchanged
// and decoding cannot fail.
std::string percent_decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out.push_back(' ');
        } else if (s[i] == '%' && i + 2 < s.size() + 0 && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

using Request = http::request<http::string_body>;

// Copies the request into the plain HttpCall the hooks see, so they need no Beast types. The
// connection number is left at 0 for the caller to fill in.
HttpCall make_call(const Request& req) {
    HttpCall call;
    call.method = std::string(req.method_string());
    call.target = std::string(req.target());
    auto q = call.target.find('?');
    call.path = call.target.substr(0, q);
    if (q != std::string::npos) {
        std::string_view rest(call.target);
        rest.remove_prefix(q + 1);
        // Splitting happens before decoding, so an encoded "&" or "=" stays inside its value. For
        // "a=1&&b" the result is (a, 1) and (b, empty): the empty piece is dropped, and a key
        // without "=" gets an empty value.
        while (!rest.empty()) {
            auto amp = rest.find('&');
            auto pair = rest.substr(0, amp);
            auto eq = pair.find('=');
            if (!pair.empty())
                call.query.emplace_back(percent_decode(pair.substr(0, eq)),
                                        eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1)));
            if (amp == std::string_view::npos) break;
            rest.remove_prefix(amp + 1);
        }
    }
    for (const auto& field : req) call.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    call.body = req.body();
    return call;
}

// Headers go in with insert, which appends, because set would keep only the last of several
// Set-Cookie entries. prepare_payload comes after the body is assigned, since it derives
// Content-Length from it.
http::response<http::string_body> make_response(const HttpAnswer& a, unsigned version, bool keep_alive) {
    http::response<http::string_body> res{static_cast<http::status>(a.status), version};
    for (const auto& [name, value] : a.headers) res.insert(name, value);
    res.body() = a.body;
    res.keep_alive(keep_alive);
    res.prepare_payload();
    return res;
}

// State shared by the connections of one server. They keep plain references to it, so it must
// outlive them; the destructor of BeastServer sees to that order.
struct ServerCore {
    ServerHooks hooks;
    std::atomic<std::uint64_t> next_id{1};
    std::atomic<std::uint64_t> next_connection{1};
    std::vector<std::shared_ptr<void>> hung;  // connections that will never be answered
};

// One WebSocket after its upgrade. Its pending asynchronous operations hold a shared_ptr to it, so
// it lives as long as something is in flight or a hook's owner keeps it. Public send calls only
// post work; the queue and its flags are touched on the server thread alone and therefore need no
// lock.
template <class Stream>
class WsPeer final : public StreamPeer, public std::enable_shared_from_this<WsPeer<Stream>> {
public:
    WsPeer(Stream&& stream, ServerCore& core) : ws_(std::move(stream)), core_(core), id_(core.next_id++) {}

    std::uint64_t id() const override { return id_; }

    void accept(Request req, HttpCall call) {
        req_ = std::move(req);
        // Thirty seconds bound the handshakes. There is no idle timeout and no automatic ping, so
        // a silent client stays connected and pings go out only through send_ping.
        ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
        // The callback is stored inside ws_, a member of this object, so it captures plain `this`;
        // a shared_ptr here would be a cycle that keeps the peer alive for good. Beast invokes it
        // while a read is in progress.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (!core_.hooks.on_stream_control) return;
            if (kind == websocket::frame_type::close)
                core_.hooks.on_stream_control(id_, "close", std::to_string(ws_.reason().code));
            else
                core_.hooks.on_stream_control(id_, kind == websocket::frame_type::ping ? "ping" : "pong",
                                              std::string(payload));
        });
        // The open hook runs before the first read, so the owner knows the peer before any text or
        // close event for it. If the handshake fails, neither the open nor the closed hook is
        // called.
        ws_.async_accept(req_, [self = this->shared_from_this(), call = std::move(call)](beast::error_code ec) {
            if (ec) return;
            if (self->core_.hooks.on_stream_open) self->core_.hooks.on_stream_open(self, call);
            self->read_next();
        });
    }

    void send_text(std::string text) override { enqueue({Out::Text, std::move(text)}); }
    void send_ping(std::string payload) override { enqueue({Out::Ping, std::move(payload)}); }
    void send_close() override { enqueue({Out::Close, {}}); }
    // This bypasses the send queue, so messages still waiting are lost. The close is posted
    // because the socket may only be touched on the server thread; the pending read then fails and
    // reports the end through on_stream_closed.
    void drop() override {
        asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
            beast::error_code ec;
            beast::get_lowest_layer(self->ws_).socket().close(ec);
        });
    }

private:
    struct Out {
        enum Kind { Text, Ping, Close } kind;
        std::string data;
    };

    void read_next() {
        ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
            self->on_read(ec);
        });
    }

    // A read error is the one place that reports a closed stream, and no further read is started
    // after it, so the hook runs at most once per peer. done_ is set first so that anything the
    // hook tries to send is discarded.
    void on_read(beast::error_code ec) {
        if (ec) {
            done_ = true;
            if (core_.hooks.on_stream_closed)
                core_.hooks.on_stream_closed(id_, ec == websocket::error::closed ? "closed by client" : ec.message());
            return;
        }
        std::string text = beast::buffers_to_string(buffer_.data());
        // async_read appends to the buffer, so without this the next message would arrive with
        // this one in front of it.
        buffer_.consume(buffer_.size());
        // Binary messages are read and dropped without a hook call.
        if (ws_.got_text() && core_.hooks.on_stream_text) core_.hooks.on_stream_text(id_, text);
        read_next();
    }

    // Posting moves the message to the server thread, where it joins the queue. A write is started
    // only when none is running; otherwise on_written picks the message up in turn.
    void enqueue(Out out) {
        asio::post(ws_.get_executor(), [self = this->shared_from_this(), out = std::move(out)]() mutable {
            if (self->done_) return;
            self->queue_.push_back(std::move(out));
            if (!self->writing_) self->write_next();
        });
    }

    // Beast allows one outstanding write per stream, so this sends the front entry and is called
    // again from its completion. writing_ stays true across the chain and drops to false when the
    // queue is empty or the stream has ended, at which point leftovers are discarded.
    void write_next() {
        if (queue_.empty() || done_) {
            writing_ = false;
            queue_.clear();
            return;
        }
        writing_ = true;
        // The entry stays at the front until on_written pops it, because the write reads straight
        // from its string. A deque keeps references to its elements valid while enqueue adds more
        // at the back.
        Out& out = queue_.front();
        auto on_written = [self = this->shared_from_this()](beast::error_code ec, std::size_t = 0) {
            self->queue_.pop_front();
            if (ec) self->done_ = true;
            self->write_next();
        };
        switch (out.kind) {
            case Out::Text:
                ws_.text(true);
                ws_.async_write(asio::buffer(out.data), on_written);
                break;
            case Out::Ping:
                // c_str(): with a non-const char* the (T, pos) template overload would win.
                ping_payload_.assign(out.data.c_str(), std::min(out.data.size(), ping_payload_.max_size()));
                // A control frame carries at most 125 bytes, so a longer payload has been cut to
                // fit. The member copy must stay untouched until the ping is written, which the
                // one-at-a-time queue ensures.
                ws_.async_ping(ping_payload_, [on_written](beast::error_code ec) { on_written(ec); });
                break;
            case Out::Close:
                // The close takes its turn in the queue, so texts sent before it still go out
                // first.
                ws_.async_close(websocket::close_code::normal, [on_written](beast::error_code ec) { on_written(ec); });
                break;
        }
    }

    websocket::stream<Stream> ws_;
    ServerCore& core_;
    std::uint64_t id_;
    Request req_;
    beast::flat_buffer buffer_;
    std::deque<Out> queue_;
    websocket::ping_data ping_payload_;
    bool writing_ = false;
    bool done_ = false;
};

// One TCP connection, plain or TLS, handling a single request at a time: read_next, on_read,
// answer, then read_next again while keep-alive holds. The handler of the pending operation owns
// the object, so a path that starts no new operation lets it be destroyed and its socket closed.
template <class Stream>
class HttpConnection final : public std::enable_shared_from_this<HttpConnection<Stream>> {
public:
    HttpConnection(Stream&& stream, ServerCore& core)
        : stream_(std::move(stream)), core_(core), connection_(core.next_connection++) {}

    void run() {
        // The choice must be made at compile time, since a plain tcp_stream has no async_handshake
        // to call. A failed handshake just lets the connection go.
        if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
            stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
                if (!ec) self->read_next();
            });
        } else {
            read_next();
        }
    }

private:
    void read_next() {
        // A parser serves one message only, so each request gets a fresh one. buffer_ is kept
        // across requests because it may already hold the start of the next one.
        parser_.emplace();
        // A body above 16 MiB makes the read fail, and on_read then closes the connection without
        // an answer.
        parser_->body_limit(16 * 1024 * 1024);
        http::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
            self->on_read(ec);
        });
    }

    void on_read(beast::error_code ec) {
        if (ec) return close();
        Request req = parser_->release();
        HttpCall call = make_call(req);
        call.connection = connection_;
        if (websocket::is_upgrade(req)) {
            // A refusal is sent as an ordinary response with keep-alive off, so the connection
            // ends after it.
            std::optional<HttpAnswer> refusal;
            if (core_.hooks.on_upgrade) refusal = core_.hooks.on_upgrade(call);
            if (refusal) return answer(*refusal, req.version(), false);
            // The stream moves into the peer, so stream_ must not be used after this line. This
            // object starts no further operation and goes away when the handler returns.
            auto peer = std::make_shared<WsPeer<Stream>>(std::move(stream_), core_);
            peer->accept(std::move(req), std::move(call));
            return;
        }
        HttpAnswer a = core_.hooks.on_http ? core_.hooks.on_http(call) : HttpAnswer::text(404, "Not Found");
        if (a.disposition == HttpAnswer::Disposition::Hang) {
            // Storing a reference is what keeps the socket open: without it the connection would
            // be destroyed on return and the client would see a close, not silence.
            core_.hung.push_back(this->shared_from_this());
            return;
        }
        if (a.disposition == HttpAnswer::Disposition::Drop) {
            beast::error_code ignored;
            beast::get_lowest_layer(stream_).socket().close(ignored);
            return;
        }
        answer(a, req.version(), req.keep_alive());
    }

    // The response is held by a shared_ptr captured in the handler, because async_write only
    // refers to it and this function returns before the write is done.
    void answer(const HttpAnswer& a, unsigned version, bool keep_alive) {
        auto res = std::make_shared<http::response<http::string_body>>(make_response(a, version, keep_alive));
        http::async_write(stream_, *res, [self = this->shared_from_this(), res](beast::error_code ec, std::size_t) {
            if (ec) return;
            if (res->keep_alive())
                self->read_next();
            else
                self->close();
        });
    }

    void close() {
        beast::error_code ec;
        // Only the sending side is shut, so the client reads the answer to its end and then sees
        // the end of the stream.
        beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ec);
    }

    Stream stream_;
    ServerCore& core_;
    std::uint64_t connection_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
};

// Owns the io_context, the acceptor and the one thread that runs every handler and hook. A slow
// hook therefore holds up all connections.
class BeastServer final : public Server {
public:
    BeastServer(ServerHooks hooks) { core_.hooks = std::move(hooks); }

    ~BeastServer() override {
        stop();
        // Pending handlers own the connections; they go before anything they refer to.
        core_.hung.clear();
        // The acceptor is built on the io_context and has to go before it. Destroying the
        // io_context then frees the remaining handlers while core_ and tls_ still exist.
        acceptor_.reset();
        ioc_.reset();
    }

    Result<void> open(const ServerOptions& options) {
        try {
            // With just one of the two files set, the server runs without TLS.
            if (!options.cert_file.empty() && !options.key_file.empty()) {
                tls_.emplace(ssl::context::tls_server);
                tls_->use_certificate_chain_file(options.cert_file);
                tls_->use_private_key_file(options.key_file, ssl::context::pem);
            }
            tcp::endpoint endpoint(asio::ip::make_address(options.bind), options.port);
            acceptor_->open(endpoint.protocol());
            acceptor_->set_option(asio::socket_base::reuse_address(true));
            acceptor_->bind(endpoint);
            acceptor_->listen();
            // Read back from the socket, because with port 0 the system has only now chosen the
            // number.
            port_ = acceptor_->local_endpoint().port();
        } catch (const std::exception& e) {
            return Error::io(e.what());
        }
        // The first accept is queued before the thread starts; run() returns at once when it finds
        // no work.
        accept_next();
        thread_ = std::thread([this] { ioc_->run(); });
        return {};
    }

    std::uint16_t port() const override { return port_; }
    bool tls() const override { return tls_.has_value(); }

    void stop() override {
        // Makes a second call harmless, as well as a call after open() failed before starting the
        // thread. It must not be called from a hook: the thread would then be joining itself.
        if (!thread_.joinable()) return;
        asio::post(*ioc_, [this] {
            beast::error_code ec;
            acceptor_->close(ec);
        });
        ioc_->stop();
        thread_.join();
    }

private:
    void accept_next() {
        acceptor_->async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted || !acceptor_->is_open()) return;
            if (!ec) {
                beast::error_code ignored;
                socket.set_option(tcp::no_delay(true), ignored);
                if (tls_) {
                    using TlsStream = beast::ssl_stream<beast::tcp_stream>;
                    std::make_shared<HttpConnection<TlsStream>>(TlsStream(beast::tcp_stream(std::move(socket)), *tls_),
                                                                core_)
                        ->run();
                } else {
                    std::make_shared<HttpConnection<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)), core_)
                        ->run();
                }
            }
            // Each accept takes one socket, so it has to be armed again. This also happens after a
            // failed accept, which costs only that one connection.
            accept_next();
        });
    }

    std::unique_ptr<asio::io_context> ioc_ = std::make_unique<asio::io_context>(1);
    std::optional<ssl::context> tls_;
    std::optional<tcp::acceptor> acceptor_{std::in_place, *ioc_};
    ServerCore core_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace

std::optional<std::string> HttpCall::header(std::string_view name) const {
    // Names compare without regard to case, and the first match wins when a header is repeated.
    for (const auto& [n, v] : headers)
        if (beast::iequals(n, beast::string_view(name.data(), name.size()))) return v;
    return std::nullopt;
}

std::optional<std::string> HttpCall::query_value(std::string_view key) const {
    for (const auto& [k, v] : query)
        if (k == key) return v;
    return std::nullopt;
}

std::optional<std::string> HttpCall::cookie(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (!beast::iequals(n, "Cookie")) continue;
        std::string_view rest(v);
        while (!rest.empty()) {
            auto semi = rest.find(';');
            auto piece = rest.substr(0, semi);
            while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
            auto eq = piece.find('=');
            // The piece is split at its first "=", so "a=1; t=x=y" gives "x=y" for t. Cookie
            // names, unlike header names, must match in case.
            if (eq != std::string_view::npos && piece.substr(0, eq) == name) return std::string(piece.substr(eq + 1));
            if (semi == std::string_view::npos) break;
            rest.remove_prefix(semi + 1);
        }
    }
    return std::nullopt;
}

HttpAnswer HttpAnswer::json(int status, std::string body) {
    HttpAnswer a;
    a.status = status;
    a.headers.emplace_back("Content-Type", "application/json;charset=UTF-8");
    a.body = std::move(body);
    return a;
}

HttpAnswer HttpAnswer::text(int status, std::string body, std::string content_type) {
    HttpAnswer a;
    a.status = status;
    a.headers.emplace_back("Content-Type", std::move(content_type));
    a.body = std::move(body);
    return a;
}

Result<std::unique_ptr<Server>> Server::start(const ServerOptions& options, ServerHooks hooks) {
    auto server = std::make_unique<BeastServer>(std::move(hooks));
    // On failure the server object is destroyed here and the caller gets only the error.
    if (auto opened = server->open(options); !opened) return opened.error();
    return std::unique_ptr<Server>(std::move(server));
}

}  // namespace tallyvox::sim
