#pragma once
// A small loopback HTTP + WebSocket server (plain or TLS). It knows nothing of DXtrade: every
// request and stream event goes to the hooks, which run on the server's one thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/net/http_client.hpp"

namespace tallyvox::sim {

using net::HeaderList;

struct HttpCall {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;    // target before "?"
    std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
    HeaderList headers;  // in wire order
    std::string body;
    std::uint64_t connection = 0;  // the TCP connection it came on, numbered from 1 in order

    std::optional<std::string> header(std::string_view name) const;
    std::optional<std::string> query_value(std::string_view key) const;
    // The value of one cookie of the Cookie header(s).
    std::optional<std::string> cookie(std::string_view name) const;
};

struct HttpAnswer {
    enum class Disposition { Answer, Hang, Drop };
    int status = 200;
    HeaderList headers;  // in wire order; several Set-Cookie entries are allowed
    std::string body;
    // Hang: keep the connection open without ever answering. Drop: close it unanswered.
    Disposition disposition = Disposition::Answer;

    static HttpAnswer json(int status, std::string body);
    static HttpAnswer text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
};

// One open WebSocket on the server side. Every call is safe from any thread; sends are queued
// and written in order.
class StreamPeer {
public:
    virtual ~StreamPeer() = default;
    virtual std::uint64_t id() const = 0;
    virtual void send_text(std::string text) = 0;
    virtual void send_ping(std::string payload) = 0;
    // A Close frame with the normal code; the peer's answer ends the connection.
    virtual void send_close() = 0;
    // Closes the TCP connection without a Close frame.
    virtual void drop() = 0;
};

struct ServerHooks {
    std::function<HttpAnswer(const HttpCall&)> on_http;
    // An upgrade request: no answer accepts it, an answer refuses it with that answer.
    std::function<std::optional<HttpAnswer>(const HttpCall&)> on_upgrade;
    std::function<void(const std::shared_ptr<StreamPeer>&, const HttpCall&)> on_stream_open;
    std::function<void(std::uint64_t peer, const std::string& text)> on_stream_text;
    // kind: "ping" or "pong" with the payload, or "close" with the close code (0: none) of
    // control frames the client sent
    std::function<void(std::uint64_t peer, const char* kind, const std::string& payload)> on_stream_control;
    std::function<void(std::uint64_t peer, const std::string& reason)> on_stream_closed;
};

struct ServerOptions {
    std::string bind = "127.0.0.1";
    std::uint16_t port = 0;  // 0: the system picks
    // Both set: TLS on every connection.
    std::string cert_file;
    std::string key_file;
};

class Server {
public:
    static Result<std::unique_ptr<Server>> start(const ServerOptions& options, ServerHooks hooks);
    virtual ~Server() = default;
    virtual std::uint16_t port() const = 0;
    virtual bool tls() const = 0;
    // Stops the thread; connections die with the server object.
    virtual void stop() = 0;
};

}  // namespace tallyvox::sim
