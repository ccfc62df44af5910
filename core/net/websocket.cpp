// The one translation unit that carries the Beast WebSocket client (plain and TLS).
#include "core/net/websocket.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <deque>

namespace tallyvox::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The parts of a WebSocket URL. They are held as own strings, so nothing points back into the URL
// text once parsing is done.
struct WsUrl {
    bool tls = false;
    std::string host;  // without brackets
    std::string port;
    // The authority exactly as written, with any brackets and port, because this is what the Host
    // header carries; `host` is the bare form for the resolver and the certificate check.
    std::string host_header;
    std::string target;
};

std::optional<WsUrl> parse_ws_url(const std::string& url) {
    WsUrl u;
    std::string_view rest(url);
    if (rest.rfind("wss://", 0) == 0) {
        u.tls = true;
        rest.remove_prefix(6);
    } else if (rest.rfind("ws://", 0) == 0) {
        rest.remove_prefix(5);
    } else {
        return std::nullopt;
    }
    auto slash = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, slash);
    u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    // A request target has to begin with a slash, so a query that follows the authority directly
    // gets one put in front.
    if (!u.target.empty() && u.target[0] == '?') u.target = "/" + u.target;
    if (authority.empty()) return std::nullopt;
    u.host_header = std::string(authority);
    // An IPv6 literal has colons of its own, so the port is looked for only after the closing
    // bracket.
    if (authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        u.host = std::string(authority.substr(1, close - 1));
        auto after = authority.substr(close + 1);
        if (!after.empty() && after.front() == ':') u.port = std::string(after.substr(1));
    } else {
        auto colon = authority.rfind(':');
        u.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) u.port = std::string(authority.substr(colon + 1));
    }
    if (u.port.empty()) u.port = u.tls ? "443" : "80";
    if (u.host.empty()) return std::nullopt;
    return u;
}

// A line break inside a name or value would end the header early and let the rest be read as
// further header lines.
bool bad_header_text(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Puts the upgrade request's headers into the caller's order. Beast has already filled in
// Host, Upgrade, Connection, Sec-WebSocket-Key and Sec-WebSocket-Version.
void order_upgrade_headers(websocket::request_type& req, const HeaderList& wanted) {
    // The fields are copied out first, since the views that Beast hands out die with the erase
    // below.
    std::vector<std::pair<std::string, std::string>> beast_fields;
    for (const auto& f : req) beast_fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
    for (auto it = req.begin(); it != req.end();) it = req.erase(it);

    auto given = [&](beast::string_view name) {
        return std::any_of(wanted.begin(), wanted.end(), [&](const auto& h) { return beast::iequals(h.first, name); });
    };
    auto beast_value = [&](beast::string_view name) -> std::string {
        for (const auto& [n, v] : beast_fields)
            if (beast::iequals(n, name)) return v;
        return {};
    };
    // Host leads unless the caller lists it, in which case it goes out at the caller's position
    // with the caller's value.
    if (!given("Host")) req.insert("Host", beast_value("Host"));
    // The caller's values win over Beast's, with one exception: the key keeps the caller's
    // position but takes Beast's value, because Beast checks the server's Sec-WebSocket-Accept
    // against the key it generated itself. With User-Agent, Sec-WebSocket-Key and Upgrade given,
    // the order is Host, those three, then Connection and Sec-WebSocket-Version from the loop
    // below.
    for (const auto& [name, value] : wanted) {
        if (beast::iequals(name, "Sec-WebSocket-Key"))
            req.insert(name, beast_value("Sec-WebSocket-Key"));
        else
            req.insert(name, value);
    }
    for (const auto& [name, value] : beast_fields)
        if (!given(name) && !beast::iequals(name, "Host")) req.insert(name, value);
}

}  // namespace

// What the plain and the TLS connection share. There is no background thread: handlers run only
// inside a call that drives `ioc`, on the caller's thread. The state has no lock, so calls on one
// connection must not overlap.
struct WebSocket::Impl {
    asio::io_context ioc;
    // Lives in the base so that it exists before the derived class's TLS stream, which refers to
    // it, and outlives that stream.
    std::optional<ssl::context> tls;
    std::chrono::nanoseconds read_timeout{};
    std::chrono::milliseconds close_limit{};
    std::chrono::milliseconds write_limit{};

    explicit Impl(std::optional<ssl::context> context) : tls(std::move(context)) {}
    virtual ~Impl() = default;
    virtual WsRead read() = 0;
    virtual Result<void> send_text(std::string_view text) = 0;
    virtual Result<void> send_ping(std::string_view payload) = 0;
    virtual void close() = 0;
    virtual bool is_open() const = 0;

    // Runs handlers until `done` is set or the deadline passes; answers whether it was set.
    bool run_until(const bool& done, Clock::time_point deadline) {
        while (!done) {
            // An io_context that ran out of work stays stopped and would run nothing more until it
            // is restarted.
            if (ioc.stopped()) ioc.restart();
            if (ioc.run_one_until(deadline) == 0) {
                if (ioc.stopped() && Clock::now() < deadline) {
                    // No work left at all: nothing can set `done` any more.
                    ioc.restart();
                    return done;
                }
                if (Clock::now() >= deadline) return done;
            }
        }
        return true;
    }
    // Runs until `done` with no deadline: after the socket was closed, when every pending
    // operation completes at once, or for an operation the TCP stream's expiry bounds.
    void drain(const bool& done) {
        // `done` has to be set by a handler that is certain to run, or this blocks for as long as
        // other work remains.
        while (!done) {
            if (ioc.stopped()) ioc.restart();
            if (ioc.run_one() == 0) break;
        }
    }
};

namespace {

// One WebSocket over either transport. At most one read is outstanding; it can span several read()
// calls, which is why its buffer, flags and error are members and not locals. Since sends drive
// the same `ioc`, they can also complete that read or queue control frames, and the next read()
// picks these up.
template <class Ws>
struct Connection final : WebSocket::Impl {
    Ws ws;
    beast::flat_buffer buffer;
    bool open = true;
    bool read_pending = false;
    bool read_done = false;
    beast::error_code read_ec;
    // Pings and pongs seen but not yet handed out, oldest first.
    std::deque<WsRead> controls;

    Connection() : Impl(std::nullopt), ws(ioc) {}
    explicit Connection(ssl::context context) : Impl(std::move(context)), ws(ioc, *tls) {}

    ~Connection() override { hard_close(); }

    // Drops the connection without a closing handshake. Errors are ignored, so calling it again
    // does no harm. Closing the socket makes pending operations complete with an error, which is
    // what the drain() calls after it count on.
    void hard_close() {
        beast::error_code ec;
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(ws).socket().close(ec);
        open = false;
    }

    void watch_control_frames() {
        // Beast calls this while it processes a read. The payload view is valid only during the
        // call, hence the copies.
        ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::ping)
                controls.push_back({WsRead::Kind::Ping, std::string(payload)});
            else if (kind == websocket::frame_type::pong)
                controls.push_back({WsRead::Kind::Pong, std::string(payload)});
            // Close shows up as the read's own outcome.
        });
    }

    // Turns the completed read into a result. The flags are cleared first so that the following
    // read() starts a new one.
    WsRead finish_read() {
        read_pending = false;
        read_done = false;
        if (read_ec == websocket::error::closed) {
            open = false;
            return {WsRead::Kind::Closed, std::string(ws.reason().reason.c_str())};
        }
        if (read_ec) {
            hard_close();
            return {WsRead::Kind::Error, read_ec.message()};
        }
        WsRead out{ws.got_text() ? WsRead::Kind::Text : WsRead::Kind::Binary, beast::buffers_to_string(buffer.data())};
        // async_read appends to the buffer, so without this the next message would begin with the
        // bytes of this one.
        buffer.consume(buffer.size());
        return out;
    }

    WsRead read() override {
        // Control frames go ahead of a message that has completed: if a ping arrived before the
        // end of a text, this call returns the ping and the next one the text.
        if (!controls.empty()) {
            WsRead out = std::move(controls.front());
            controls.pop_front();
            return out;
        }
        // Comes before the check of `open`, so a message completed during a send that then failed
        // is still delivered.
        if (read_done) return finish_read();
        if (!open) return {WsRead::Kind::Error, "the connection is closed"};
        // Beast allows one outstanding read per stream, so a read left over from a timed-out call
        // is continued and not started again.
        if (!read_pending) {
            read_pending = true;
            ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
                read_ec = ec;
                read_done = true;
            });
        }
        auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(read_timeout);
        bool stop = false;
        // A message usually takes several handlers, so they are run one at a time until the
        // message is complete, a control frame is queued or the deadline passes.
        while (!read_done && controls.empty()) {
            if (Clock::now() >= deadline) break;
            if (ioc.stopped()) ioc.restart();
            if (ioc.run_one_until(deadline) == 0 && ioc.stopped() && Clock::now() < deadline) {
                stop = true;
                break;
            }
        }
        if (!controls.empty()) {
            WsRead out = std::move(controls.front());
            controls.pop_front();
            return out;
        }
        if (read_done) return finish_read();
        if (stop) {
            hard_close();
            return {WsRead::Kind::Error, "the connection stopped"};
        }
        // The read stays pending underneath; the next read() continues it.
        return {WsRead::Kind::Timeout, {}};
    }

    Result<void> send_text(std::string_view text) override {
        if (!open) return Error::websocket("the connection is closed");
        bool done = false;
        beast::error_code result;
        ws.text(true);
        // The text is not copied. The buffer and the captured locals stay valid because this
        // function does not return before the handler has run.
        ws.async_write(asio::buffer(text.data(), text.size()), [&](beast::error_code ec, std::size_t) {
            result = ec;
            done = true;
        });
        if (!run_until(done, Clock::now() + write_limit)) {
            // The write still refers to `done`, `result` and the caller's text. Closing the socket
            // forces it to complete, and drain() waits for that before they go out of scope.
            hard_close();
            drain(done);
            return Error::websocket("write timed out");
        }
        if (result) {
            if (result != websocket::error::closed) hard_close();
            open = false;
            return Error::websocket(result.message());
        }
        return {};
    }

    Result<void> send_ping(std::string_view payload) override {
        if (!open) return Error::websocket("the connection is closed");
        bool done = false;
        beast::error_code result;
        websocket::ping_data data;
        // A control frame carries at most 125 bytes, so a longer payload is cut: of 200 bytes, the
        // first 125 are sent.
        payload = payload.substr(0, data.max_size());
        data.assign(payload.data(), payload.size());
        ws.async_ping(data,
                      [&](beast::error_code ec) {
                          result = ec;
                          done = true;
                      });
        if (!run_until(done, Clock::now() + write_limit)) {
            hard_close();
            drain(done);
            return Error::websocket("write timed out");
        }
        if (result) {
            if (result != websocket::error::closed) hard_close();
            open = false;
            return Error::websocket(result.message());
        }
        return {};
    }

    // Tries the closing handshake for at most `close_limit`, then releases the socket whatever
    // came of it. A connection already marked as not open skips the handshake.
    void close() override {
        if (!open) {
            hard_close();
            return;
        }
        open = false;
        bool done = false;
        ws.async_close(websocket::close_reason(websocket::close_code::none), [&](beast::error_code) { done = true; });
        if (!run_until(done, Clock::now() + close_limit)) {
            hard_close();
            drain(done);
        }
        hard_close();
        // The pending read's handler writes to this object, so it is run to its end here, now that
        // the closed socket lets it finish.
        if (read_pending) drain(read_done);
    }

    bool is_open() const override { return open; }
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Runs one connect step to its end. The step is bounded by the TCP stream's expiry, set to the
// time left of the whole connect, which closes the socket when it passes.
template <class Ws, class Start>
beast::error_code run_step(Connection<Ws>& c, Clock::time_point deadline, Start start) {
    bool done = false;
    beast::error_code result;
    // Must be set before the step starts, as the expiry applies to operations begun after it. With
    // a limit of 10 s and 3 s already spent, the step gets 7 s.
    beast::get_lowest_layer(c.ws).expires_after(deadline - Clock::now());
    start([&](beast::error_code ec) {
        result = ec;
        done = true;
    });
    c.drain(done);
    return result;
}

// Takes a connection through name lookup, TCP connect, TLS where used, and the upgrade, all
// against a single deadline. On failure the connection is destroyed on return, which closes its
// socket.
template <class Ws>
Result<std::unique_ptr<WebSocket::Impl>> open_connection(std::unique_ptr<Connection<Ws>> c, const WsUrl& u,
                                                         const HeaderList& headers,
                                                         const WebSocketOptions& options) {
    auto deadline = Clock::now() + options.connect_time_limit;
    auto fail = [](const beast::error_code& ec) { return Error::websocket(ec.message()); };

    tcp::resolver resolver(c->ioc);
    tcp::resolver::results_type endpoints;
    bool resolved = false;
    beast::error_code ec;
    resolver.async_resolve(u.host, u.port, [&](beast::error_code e, tcp::resolver::results_type r) {
        ec = e;
        endpoints = std::move(r);
        resolved = true;
    });
    // The lookup does not go through the TCP stream, so the stream's expiry cannot bound it and
    // run_until() keeps the deadline instead. After a time-out the handler must still run before
    // the locals it writes to disappear.
    if (!c->run_until(resolved, deadline)) {
        resolver.cancel();
        c->drain(resolved);
        return Error::websocket(beast::error_code(beast::error::timeout).message());
    }
    if (ec) return fail(ec);

    auto& tcp_layer = beast::get_lowest_layer(c->ws);
    ec = run_step(*c, deadline, [&](auto handler) {
        tcp_layer.async_connect(endpoints, [handler](beast::error_code e, const tcp::endpoint&) { handler(e); });
    });
    if (ec) return fail(ec);
    // An optional tuning: `ec` is overwritten by the next step, so a failure here does not fail
    // the connect.
    tcp_layer.socket().set_option(tcp::no_delay(true), ec);
    if (options.keepalive) keep_alive(tcp_layer.socket(), *options.keepalive);

    // The plain stream has no TLS layer, so this branch must not even be compiled for it.
    if constexpr (std::is_same_v<Ws, TlsWs>) {
        auto& tls_layer = c->ws.next_layer();
        if (!SSL_set_tlsext_host_name(tls_layer.native_handle(), u.host.c_str()))
            return Error::websocket("cannot set the TLS server name");
        // Verifying the chain alone would accept a valid certificate issued for some other host;
        // this ties it to the name in the URL. It has to be in place before the handshake.
        tls_layer.set_verify_callback(ssl::host_name_verification(u.host));
        ec = run_step(*c, deadline, [&](auto handler) { tls_layer.async_handshake(ssl::stream_base::client, handler); });
        if (ec) return fail(ec);
    }

    // Beast's own timers are turned off because the limits are kept here. Its idle time-out would
    // end a quiet connection, whereas a read() that times out must leave it usable.
    c->ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                      websocket::stream_base::none(), false});
    // The stream stores the decorator, so it holds its own copy of the headers.
    c->ws.set_option(websocket::stream_base::decorator(
        [headers](websocket::request_type& req) { order_upgrade_headers(req, headers); }));
    c->watch_control_frames();
    c->ws.auto_fragment(false);
    // Caps a message at 64 MiB. A larger one fails the read, and finish_read() then closes the
    // connection.
    c->ws.read_message_max(64 * 1024 * 1024);

    websocket::response_type response;
    ec = run_step(*c, deadline, [&](auto handler) {
        c->ws.async_handshake(response, u.host_header, u.target, handler);
    });
    if (ec) {
        std::string text = ec.message();
        if (response.result_int() != 0 && response.result_int() != 101)
            text += " (HTTP " + std::to_string(response.result_int()) + ")";
        return Error::websocket(text);
    }
    // From here on only the read time-out bounds a read, and it leaves the connection usable.
    tcp_layer.expires_never();
    return std::unique_ptr<WebSocket::Impl>(std::move(c));
}

}  // namespace

Result<std::unique_ptr<WebSocket>> WebSocket::connect(const std::string& url, const HeaderList& headers,
                                                      const WebSocketOptions& options) {
    // Headers are checked before any network work. A colon is refused in names because it would
    // move the border between name and value.
    for (const auto& [name, value] : headers) {
        if (name.empty() || bad_header_text(name) || bad_header_text(value) || name.find(':') != std::string::npos)
            return Error::websocket("Failed to build WS request: invalid header " +
                                    (bad_header_text(name) ? std::string("name") : name));
    }
    auto u = parse_ws_url(url);
    if (!u) return Error::websocket("Failed to build WS request: unusable URL " + url);

    std::unique_ptr<Impl> impl;
    try {
        // Only a starting value; both branches below replace it or return.
        Result<std::unique_ptr<Impl>> opened = Error::websocket("not connected");
        if (u->tls) {
            ssl::context context(ssl::context::tls_client);
            context.set_verify_mode(ssl::verify_peer);
            beast::error_code ec;
            // A given file is used in place of the system's default roots, not in addition to
            // them.
            if (options.ca_file)
                context.load_verify_file(*options.ca_file, ec);
            else
                context.set_default_verify_paths(ec);
            if (ec) return Error::websocket(ec.message());
            opened = open_connection(std::make_unique<Connection<TlsWs>>(std::move(context)), *u, headers, options);
        } else {
            opened = open_connection(std::make_unique<Connection<PlainWs>>(), *u, headers, options);
        }
        if (!opened) return opened.error();
        impl = std::move(opened.value());
    } catch (const std::exception& e) {
        return Error::websocket(e.what());
    }
    // These limits are set only after the connect, which works from its own deadline. A send may
    // take as long as a whole connect was allowed to.
    impl->read_timeout = options.read_timeout;
    impl->close_limit = options.close_time_limit;
    impl->write_limit = options.connect_time_limit;
    return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Destroying an open connection drops the socket without a closing handshake; call close() first
// for an orderly end.
WebSocket::~WebSocket() = default;

WsRead WebSocket::read() {
    try {
        return impl_->read();
    } catch (const std::exception& e) {
        return {WsRead::Kind::Error, e.what()};
    }
}

// Takes effect with the next read(), which works out its deadline on entry.
void WebSocket::set_read_timeout(std::chrono::nanoseconds timeout) { impl_->read_timeout = timeout; }
std::chrono::nanoseconds WebSocket::read_timeout() const { return impl_->read_timeout; }

Result<void> WebSocket::send_text(std::string_view text) {
    try {
        return impl_->send_text(text);
    } catch (const std::exception& e) {
        return Error::websocket(e.what());
    }
}

Result<void> WebSocket::send_ping(std::string_view payload) {
    try {
        return impl_->send_ping(payload);
    } catch (const std::exception& e) {
        return Error::websocket(e.what());
    }
}

void WebSocket::close() {
    try {
        impl_->close();
    } catch (const std::exception&) {
    }
}

// Tells what the calls so far have found out: a close by the peer shows only after a read() or a
// send has run into it.
bool WebSocket::is_open() const { return impl_->is_open(); }

}  // namespace tallyvox::net
