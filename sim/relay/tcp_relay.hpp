#pragma once
// A TCP relay on a loopback port in front of a simulator. Every connection to it is joined to a
// connection of its own to the simulator, and the relay breaks those links on command the way
// networks break them: a reset, a silence that leaves both ends open, a port that refuses.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/net/tcp_connection.hpp"

namespace tallyvox::sim {

class TcpRelay {
public:
    explicit TcpRelay(uint16_t target_port);
    ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    uint16_t port() const { return port_; }

    // Resets every open link: the client reads a reset (RST), the simulator a close.
    void drop();
    // While on, nothing passes either way and nothing is answered, Pings included; both TCP
    // connections stay open, as when a NAT forgot the connection.
    void set_silent(bool silent);
    // While on, the port refuses new connections; open links are left as they are.
    void set_refusing(bool refusing);
    // Links accepted so far, and links open now.
    size_t accepted() const;
    size_t open_links() const;

private:
    struct Link;
    void accept_loop();
    void pump(const std::shared_ptr<Link>& link, bool from_client);

    uint16_t target_port_;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::shared_ptr<net::TcpListener> listener_;
    bool silent_ = false;
    bool refusing_ = false;
    size_t accepted_ = 0;
    std::vector<std::shared_ptr<Link>> links_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace tallyvox::sim
