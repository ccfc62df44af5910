#include "core/net/tcp_connection.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace tallyvox::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

using keep_idle = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>;
using keep_interval = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>;
using keep_count = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>;

// Milliseconds for poll(): -1 waits for ever; a deadline is rounded up, so a wait never ends early.
int poll_ms(std::optional<TcpClock::time_point> deadline) {
    if (!deadline) return -1;
    const auto left = *deadline - TcpClock::now();
    if (left <= TcpClock::duration::zero()) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// Waits for `events` on `fd`: false when the deadline passed first. A hang-up or an error counts
// as ready, so that the next call on the socket reports it.
bool wait_for(int fd, short events, std::optional<TcpClock::time_point> deadline) {
    while (true) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, poll_ms(deadline));
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return true;
    }
}

bool would_block(const boost::system::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

// The socket is in non-blocking mode; each call waits with poll() on its own thread. Shutting
// down or resetting never closes the descriptor, so a call waiting on another thread can never
// find it reused: it wakes to the hang-up instead. The descriptor closes with the connection.
struct TcpConnection::Impl {
    asio::io_context ioc;  // runs only while connecting
    tcp::socket socket{ioc};
    std::atomic<bool> cut{false};  // a write was given up on part-way

    int fd() { return socket.native_handle(); }

    TcpRead read_some(char* out, size_t size, std::optional<TcpClock::time_point> deadline) {
        while (true) {
            boost::system::error_code ec;
            const size_t n = socket.read_some(asio::buffer(out, size), ec);
            if (!ec) return {TcpRead::Kind::Data, n, {}};
            if (ec == asio::error::eof) return {TcpRead::Kind::Closed, 0, std::error_code(ec)};
            if (ec == asio::error::interrupted) continue;
            if (!would_block(ec)) return {TcpRead::Kind::Failed, 0, std::error_code(ec)};
            if (!wait_for(fd(), POLLIN, deadline)) return {TcpRead::Kind::Timeout, 0, {}};
        }
    }

    TcpWrite write(std::string_view bytes, std::optional<std::chrono::milliseconds> stall_limit) {
        if (cut) return {0, false, std::make_error_code(std::errc::broken_pipe)};
        size_t sent = 0;
        while (sent < bytes.size()) {
            boost::system::error_code ec;
            const size_t n = socket.write_some(asio::buffer(bytes.data() + sent, bytes.size() - sent), ec);
            if (!ec) {
                sent += n;
                continue;
            }
            if (ec == asio::error::interrupted) continue;
            if (!would_block(ec)) {
                if (sent > 0) cut = true;
                return {sent, false, std::error_code(ec)};
            }
            std::optional<TcpClock::time_point> deadline;
            if (stall_limit) deadline = TcpClock::now() + *stall_limit;
            if (!wait_for(fd(), POLLOUT, deadline)) {
                if (sent > 0) cut = true;
                return {sent, true, std::make_error_code(std::errc::timed_out)};
            }
        }
        return {sent, false, {}};
    }
};

TcpConnection::TcpConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpConnection::~TcpConnection() = default;

std::unique_ptr<TcpConnection> TcpConnection::open(const TcpEndpoint& address, TcpClock::time_point deadline,
                                                   std::error_code& error, std::string& error_text) {
    auto impl = std::make_unique<Impl>();
    boost::system::error_code result = asio::error::timed_out;
    bool connected = false;
    asio::steady_timer timer(impl->ioc);
    timer.expires_at(deadline);
    timer.async_wait([&](boost::system::error_code ec) {
        if (ec || connected) return;
        boost::system::error_code ignored;
        impl->socket.close(ignored);  // ends the attempt below with operation_aborted
    });
    impl->socket.async_connect(address, [&](boost::system::error_code ec) {
        connected = !ec;
        if (ec != asio::error::operation_aborted) result = ec;
        timer.cancel();
    });
    impl->ioc.run();  // both handlers have run when this returns
    if (!connected) {
        error = std::error_code(result);
        error_text = result == asio::error::timed_out ? "timed out connecting" : result.message();
        return nullptr;
    }
    impl->socket.non_blocking(true, result);
    if (result) {
        error = std::error_code(result);
        error_text = result.message();
        return nullptr;
    }
    return std::make_unique<TcpConnection>(std::move(impl));
}

TcpRead TcpConnection::read_some(char* out, size_t size, TcpClock::time_point deadline) {
    return impl_->read_some(out, size, deadline);
}

TcpRead TcpConnection::read_some(char* out, size_t size) { return impl_->read_some(out, size, std::nullopt); }

bool TcpConnection::read_exact(char* out, size_t size) {
    size_t got = 0;
    while (got < size) {
        auto r = read_some(out + got, size - got);
        if (r.kind != TcpRead::Kind::Data) return false;
        got += r.bytes;
    }
    return true;
}

TcpWrite TcpConnection::write(std::string_view bytes, std::chrono::milliseconds stall_limit) {
    return impl_->write(bytes, stall_limit);
}

TcpWrite TcpConnection::write(std::string_view bytes) { return impl_->write(bytes, std::nullopt); }

void TcpConnection::shut_down() {
    boost::system::error_code ignored;
    impl_->socket.shutdown(tcp::socket::shutdown_both, ignored);
}

void TcpConnection::reset() {
    boost::system::error_code ignored;
    impl_->socket.set_option(asio::socket_base::linger(true, 0), ignored);
    // Connecting a TCP socket to AF_UNSPEC drops the connection with a RST, as a close with no
    // linger would, but keeps the descriptor for the calls that may be waiting on it.
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    ::connect(impl_->fd(), &unspecified, sizeof unspecified);
    impl_->socket.shutdown(tcp::socket::shutdown_both, ignored);
}

void keep_alive(tcp::socket& socket, const TcpKeepalive& settings) {
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    socket.set_option(keep_idle(static_cast<int>(settings.idle.count())), ignored);
    socket.set_option(keep_interval(static_cast<int>(settings.interval.count())), ignored);
    socket.set_option(keep_count(settings.count), ignored);
}

void TcpConnection::keep_alive(const TcpKeepalive& settings) { net::keep_alive(impl_->socket, settings); }

void TcpConnection::no_delay() {
    boost::system::error_code ignored;
    impl_->socket.set_option(tcp::no_delay(true), ignored);
}

std::vector<TcpEndpoint> resolve_tcp(const std::string& host, const std::string& port, std::string& error_text) {
    asio::io_context ioc;
    tcp::resolver resolver(ioc);
    boost::system::error_code ec;
    auto results = resolver.resolve(host, port, ec);
    std::vector<TcpEndpoint> out;
    if (ec) {
        error_text = ec.message();
        return out;
    }
    for (const auto& r : results) out.push_back(r.endpoint());
    if (out.empty()) error_text = "no address";
    return out;
}

std::unique_ptr<TcpConnection> connect_in_turn(const std::vector<TcpEndpoint>& addresses,
                                               TcpClock::time_point deadline, const AddressAttempt& attempt,
                                               std::string& error) {
    error = "no address to connect to";
    std::unique_ptr<TcpConnection> connection;
    for (size_t i = 0; i < addresses.size() && !connection; ++i) {
        const auto now = TcpClock::now();
        const auto share = now + (deadline - now) / static_cast<int64_t>(addresses.size() - i);
        connection = attempt(addresses[i], share, error);
    }
    return connection;
}

// ---------------------------------------------------------------------------------------------
// Listening

// An accept runs the listener's io_context on the caller's thread. A close from another thread
// is posted into that run, so the acceptor is only ever touched by one thread at a time.
struct TcpListener::Impl {
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    uint16_t port = 0;
    std::mutex mutex;
    bool accepting = false;  // guarded by `mutex`
    bool closed = false;     // guarded by `mutex`

    void close_acceptor() {
        boost::system::error_code ignored;
        acceptor.close(ignored);
    }
};

TcpListener::TcpListener(uint16_t port) : impl_(std::make_unique<Impl>()) {
    boost::system::error_code ec;
    tcp::endpoint at(asio::ip::address_v4::loopback(), port);
    impl_->acceptor.open(at.protocol(), ec);
    if (!ec) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) impl_->acceptor.bind(at, ec);
    if (!ec) impl_->acceptor.listen(16, ec);
    if (!ec) impl_->port = impl_->acceptor.local_endpoint().port();
    if (ec) throw std::runtime_error("cannot listen on 127.0.0.1: " + ec.message());
}

TcpListener::~TcpListener() {
    close();
    impl_->ioc.restart();
    impl_->ioc.poll();  // a close posted after the last accept ended
}

uint16_t TcpListener::port() const { return impl_->port; }

std::unique_ptr<TcpConnection> TcpListener::accept() {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->closed) return nullptr;
        impl_->accepting = true;
    }
    auto connection = std::make_unique<TcpConnection::Impl>();
    boost::system::error_code result;
    impl_->acceptor.async_accept(connection->socket, [&](boost::system::error_code ec) { result = ec; });
    impl_->ioc.restart();
    impl_->ioc.run();
    {
        std::lock_guard lock(impl_->mutex);
        impl_->accepting = false;
    }
    if (result) return nullptr;
    connection->socket.non_blocking(true, result);
    if (result) return nullptr;
    return std::make_unique<TcpConnection>(std::move(connection));
}

void TcpListener::close() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) return;
    impl_->closed = true;
    if (impl_->accepting) {
        asio::post(impl_->ioc, [impl = impl_.get()] { impl->close_acceptor(); });
    } else {
        impl_->close_acceptor();
    }
}

}  // namespace tallyvox::net
