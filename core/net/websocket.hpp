#pragma once
// WebSocket client (ws and wss) with a read time-out that can change at any time and leaves
// the connection usable when it expires.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/net/http_client.hpp"
#include "core/net/tcp_connection.hpp"

namespace tallyvox::net {

struct WebSocketOptions {
    // Limit for name lookup, TCP connect, TLS handshake and the upgrade together.
    std::chrono::milliseconds connect_time_limit{std::chrono::seconds(30)};
    // How long close() waits for the server's Close answer before dropping the connection.
    std::chrono::milliseconds close_time_limit{std::chrono::seconds(2)};
    // Initial read time-out (see WebSocket::set_read_timeout).
    std::chrono::milliseconds read_timeout{std::chrono::seconds(15)};
    // The kernel's probes of an idle connection; none when absent.
    std::optional<TcpKeepalive> keepalive;
    // Trusted roots for wss. Absent: OpenSSL's default paths, which honour SSL_CERT_FILE
    // and SSL_CERT_DIR, so both clients trust the same roots.
    std::optional<std::string> ca_file;
};

struct WsRead {
    enum class Kind {
        Text,     // a complete text message in `data`
        Binary,   // a complete binary message in `data`
        Ping,     // the server pinged; already answered with a Pong of the same payload (`data`)
        Pong,     // `data` is the payload
        Timeout,  // nothing arrived within the read time-out; the connection stays usable
        Closed,   // the server sent Close (already answered); `data` is its reason text
        Error     // any other failure; `data` is the client's error text; the connection is dead
    };
    Kind kind = Kind::Error;
    std::string data;
};

// Not thread-safe: one thread owns the connection and calls read, send_text and close.
// send_text may be called between reads while a timed-out read is still waiting underneath.
class WebSocket {
public:
    // url: "ws://host[:port]/path?query" or "wss://...".
    // headers: the upgrade request's headers in wire order. A "Host" entry replaces the
    // host taken from the URL. "Connection", "Upgrade" and "Sec-WebSocket-Version" entries
    // are sent as given at their position; a "Sec-WebSocket-Key" entry marks the position of
    // the key, whose value is always a fresh 16-byte random key in Base64 (the value given is
    // ignored). Any of those four that the list lacks is added by the client.
    // Errors: Error::websocket with the client's error text; a header that cannot be
    // sent (CR, LF or NUL in it) gives "Failed to build WS request: ...".
    static Result<std::unique_ptr<WebSocket>> connect(const std::string& url, const HeaderList& headers,
                                                      const WebSocketOptions& options = {});

    ~WebSocket();
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    // Waits at most the current read time-out for the next message or control frame.
    WsRead read();
    void set_read_timeout(std::chrono::nanoseconds timeout);
    std::chrono::nanoseconds read_timeout() const;

    // Sends one text message. Error::websocket with the client's text on failure.
    Result<void> send_text(std::string_view text);
    // Sends one Ping; its Pong comes back through read(). Error::websocket on failure.
    Result<void> send_ping(std::string_view payload = {});
    // Sends a Close frame without a code, waits up to close_time_limit for the answer and
    // drops the connection. Safe to call more than once and after Closed or Error.
    void close();
    bool is_open() const;

    struct Impl;

private:
    explicit WebSocket(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tallyvox::net
