#pragma once
// A plain TCP connection with blocking calls that take deadlines, on Asio. The calls run on the
// caller's thread, straight on the socket: one thread may read while another writes and a third
// shuts the connection down or resets it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/net/tcp_keepalive.hpp"

namespace tallyvox::net {

using TcpClock = std::chrono::steady_clock;
using TcpEndpoint = boost::asio::ip::tcp::endpoint;

struct TcpRead {
    enum class Kind {
        Data,     // `bytes` bytes were copied out
        Timeout,  // nothing arrived before the deadline; the connection stays usable
        Closed,   // the peer closed its side in order
        Failed    // `error` says why; the connection is dead
    };
    Kind kind = Kind::Failed;
    size_t bytes = 0;
    std::error_code error;
};

struct TcpWrite {
    size_t sent = 0;         // bytes handed to the kernel
    bool timed_out = false;  // no progress for the write's limit
    std::error_code error;   // set on failure (also when timed out)
    bool ok() const { return !error; }
};

class TcpConnection {
public:
    // Connects to one address, giving up at `deadline` ("timed out connecting" in `error_text`).
    static std::unique_ptr<TcpConnection> open(const TcpEndpoint& address, TcpClock::time_point deadline,
                                               std::error_code& error, std::string& error_text);
    ~TcpConnection();
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    // Waits until something arrives or `deadline` passes. A read that times out takes nothing, so
    // the next call simply goes on waiting. One reader at a time.
    TcpRead read_some(char* out, size_t size, TcpClock::time_point deadline);
    // The same without a deadline.
    TcpRead read_some(char* out, size_t size);
    // Reads exactly `size` bytes; false on a close or failure first.
    bool read_exact(char* out, size_t size);

    // Writes all of `bytes`; gives up when no byte has gone out for `stall_limit`. After a write
    // given up on part-way, every later write fails at once, so the peer never sees a message
    // start inside another. One writer at a time.
    TcpWrite write(std::string_view bytes, std::chrono::milliseconds stall_limit);
    // The same without a limit.
    TcpWrite write(std::string_view bytes);

    // Ends both directions; a waiting read or write returns at once. Safe from any thread and
    // more than once.
    void shut_down();
    // Ends the connection with a reset (RST) instead of an orderly close; a waiting read or write
    // returns at once. Safe from any thread.
    void reset();
    void keep_alive(const TcpKeepalive& settings);
    void no_delay();

    struct Impl;
    explicit TcpConnection(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

// Turns the kernel's probes on for `socket`.
void keep_alive(boost::asio::ip::tcp::socket& socket, const TcpKeepalive& settings);

// Names of a host and port, resolved; `error_text` is set when none is found.
std::vector<TcpEndpoint> resolve_tcp(const std::string& host, const std::string& port, std::string& error_text);

// One connection attempt to one address, bounded by `deadline`: the connection, or nothing with
// `error` set.
using AddressAttempt = std::function<std::unique_ptr<TcpConnection>(
    const TcpEndpoint& address, TcpClock::time_point deadline, std::string& error)>;
// Tries the addresses in turn until one connects, each with its share of the time left until
// `deadline`, so that one that swallows the SYN (a firewall, a dead route) leaves time for the
// next. The connection, or nothing with the last address's error.
std::unique_ptr<TcpConnection> connect_in_turn(const std::vector<TcpEndpoint>& addresses,
                                               TcpClock::time_point deadline, const AddressAttempt& attempt,
                                               std::string& error);

// Listens on a loopback port and hands out the connections it accepts.
class TcpListener {
public:
    explicit TcpListener(uint16_t port);  // 0: the system picks one; throws when it cannot listen
    ~TcpListener();
    uint16_t port() const;
    // Waits for the next connection; nothing once closed.
    std::unique_ptr<TcpConnection> accept();
    // Stops listening; a waiting accept returns nothing. Safe from any thread.
    void close();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tallyvox::net
