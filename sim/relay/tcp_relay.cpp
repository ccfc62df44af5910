/*
 * Forwards bytes between clients and a local server through paired connections, with faults
 * applied on command. One thread accepts clients and opens the matching server connection; two
 * pump threads per link then copy one direction each. The mutex guards the flags, the listener and
 * the link list, while accepting, connecting, reading and writing happen outside it, so a command
 * can step in while a thread waits. The condition variable wakes pumps held by silence and an
 * acceptor left without a listener.
 */
#include "sim/relay/tcp_relay.hpp"

#include <boost/asio/ip/address_v4.hpp>

namespace tallyvox::sim {

using Clock = std::chrono::steady_clock;

struct TcpRelay::Link {
    std::unique_ptr<net::TcpConnection> client;
    std::unique_ptr<net::TcpConnection> server;
    bool closed = false;  // guarded by the relay's mutex
};

TcpRelay::TcpRelay(uint16_t target_port) : target_port_(target_port) {
    listener_ = std::make_shared<net::TcpListener>(0);
    port_ = listener_->port();
    acceptor_ = std::thread([this] { accept_loop(); });
}

// Closing the listener frees a blocked accept, and drop() ends the pumps. The acceptor is joined
// before threads_ is taken, since until then it could still add pumps.
TcpRelay::~TcpRelay() {
    std::shared_ptr<net::TcpListener> listener;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        listener = listener_;
    }
    if (listener) listener->close();
    changed_.notify_all();
    drop();
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
}

void TcpRelay::accept_loop() {
    while (true) {
        std::shared_ptr<net::TcpListener> listener;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || listener_; });
            if (stopping_) return;
            // A shared copy keeps the listener alive during accept() when set_refusing() moves the
            // member out.
            listener = listener_;
        }
        auto client = listener->accept();
        if (!client) continue;  // closed: refusing now, or stopping
        std::error_code code;
        std::string text;
        auto server = net::TcpConnection::open(
            net::TcpEndpoint(boost::asio::ip::address_v4::loopback(), target_port_), Clock::now() + std::chrono::seconds(10),
            code, text);
        // The client was accepted before the server was tried, so a failed connection can only be
        // shown to it as a reset; such a client is not counted in accepted_.
        if (!server) {
            client->reset();
            continue;
        }
        client->no_delay();
        server->no_delay();
        auto link = std::make_shared<Link>();
        link->client = std::move(client);
        link->server = std::move(server);
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        ++accepted_;
        links_.push_back(link);
        threads_.emplace_back([this, link] { pump(link, true); });
        threads_.emplace_back([this, link] { pump(link, false); });
    }
}

void TcpRelay::pump(const std::shared_ptr<Link>& link, bool from_client) {
    net::TcpConnection& from = from_client ? *link->client : *link->server;
    net::TcpConnection& to = from_client ? *link->server : *link->client;
    char buffer[64 * 1024];
    while (true) {
        auto got = from.read_some(buffer, sizeof buffer);
        if (got.kind != net::TcpRead::Kind::Data) break;
        {
            std::unique_lock lock(mutex_);
            // Silence holds back the chunk already read, up to 64 KiB, and stops further reads;
            // the chunk is written when silence ends.
            changed_.wait(lock, [&] { return !silent_ || link->closed || stopping_; });
            if (link->closed || stopping_) break;
        }
        if (!to.write(std::string_view(buffer, got.bytes)).ok()) break;
    }
    {
        std::lock_guard lock(mutex_);
        link->closed = true;
    }
    changed_.notify_all();
    // Shutting down both sides also ends the other pump, which may be blocked in a read.
    link->client->shut_down();
    link->server->shut_down();
}

void TcpRelay::drop() {
    std::vector<std::shared_ptr<Link>> open;
    {
        std::lock_guard lock(mutex_);
        for (auto& link : links_) {
            if (!link->closed) open.push_back(link);
        }
    }
    // The reset goes out before the pumps hear of the drop: a pump that ended first would close
    // the client's side in order, and the client would see a FIN instead of the RST.
    for (auto& link : open) link->client->reset();
    {
        std::lock_guard lock(mutex_);
        for (auto& link : open) link->closed = true;
    }
    changed_.notify_all();
    for (auto& link : open) link->server->shut_down();
}

void TcpRelay::set_silent(bool silent) {
    {
        std::lock_guard lock(mutex_);
        silent_ = silent;
    }
    changed_.notify_all();
}

void TcpRelay::set_refusing(bool refusing) {
    std::shared_ptr<net::TcpListener> closing;
    {
        std::lock_guard lock(mutex_);
        // Turning refusal off twice would otherwise open a second listener on the port already in
        // use.
        if (refusing == refusing_) return;
        refusing_ = refusing;
        if (refusing) {
            closing = std::move(listener_);
        } else {
            listener_ = std::make_shared<net::TcpListener>(port_);
        }
    }
    if (closing) closing->close();
    changed_.notify_all();
}

size_t TcpRelay::accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

size_t TcpRelay::open_links() const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    // Links stay in the list after they close, so they are told apart by their flag.
    for (const auto& link : links_) n += link->closed ? 0 : 1;
    return n;
}

}  // namespace tallyvox::sim
