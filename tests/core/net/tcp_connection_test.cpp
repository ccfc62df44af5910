// The TCP layer: connect time shared between addresses, reads with deadlines, writes that stall,
// shut-down from another thread, and keepalive on a live socket.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/net/tcp_connection.hpp"

namespace net = tallyvox::net;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Both ends of one connection over the loopback address. Members are destroyed in reverse order,
// so the two connections go before the listener. Either pointer can be null if its side failed, so
// the tests assert both before using them.
struct Pair {
    net::TcpListener listener{0};
    std::unique_ptr<net::TcpConnection> client;
    std::unique_ptr<net::TcpConnection> server;

    Pair() {
        // Accepting waits for a peer, so it runs on its own thread while this one connects.
        auto accepted = std::async(std::launch::async, [this] { return listener.accept(); });
        std::error_code code;
        std::string text;
        client = net::TcpConnection::open(
            net::TcpEndpoint(boost::asio::ip::address_v4::loopback(), listener.port()), Clock::now() + 20s, code,
            text);
        server = accepted.get();
    }
};

}  // namespace

TEST(TcpConnection, EachAddressGetsItsShareOfTheConnectTime) {
    // The first address swallows the SYN until its deadline, as behind a firewall; the next one
    // must still get time of its own.
    const std::vector<net::TcpEndpoint> addresses(3);
    // Time each attempt was handed, measured on entry; the size also tells which attempt is
    // running.
    std::vector<Clock::duration> given;
    std::string error;
    const auto start = Clock::now();
    const auto total = std::chrono::seconds(3);
    net::TcpListener listener(0);
    auto accepted = std::async(std::launch::async, [&] { return listener.accept(); });
    auto connection = net::connect_in_turn(
        addresses, start + total,
        [&](const net::TcpEndpoint&, Clock::time_point deadline, std::string& why) {
            given.push_back(deadline - Clock::now());
            // Using up the whole first share, 3 s / 3 = 1 s, leaves about 2 s for two addresses.
            // Without a split, the first could have eaten all three seconds.
            if (given.size() == 1) std::this_thread::sleep_until(deadline);
            why = "timed out connecting";
            std::unique_ptr<net::TcpConnection> none;
            // The first two attempts end in failure; the third makes a real connection, which also
            // lets the waiting accept return.
            if (given.size() < 3) return none;
            std::error_code code;
            return net::TcpConnection::open(
                net::TcpEndpoint(boost::asio::ip::address_v4::loopback(), listener.port()), deadline, code, why);
        },
        error);
    EXPECT_TRUE(connection);
    ASSERT_EQ(given.size(), 3u);
    EXPECT_LE(given[0], total / 3);
    // What the first left is split between the other two: about a second each.
    EXPECT_GT(given[1], std::chrono::milliseconds(500));
    EXPECT_GT(given[2], std::chrono::milliseconds(500));
    accepted.get();
}

TEST(TcpConnection, ARefusedConnectSaysSo) {
    net::TcpEndpoint nowhere;
    {
        // Taking a port and giving it back at the end of the scope leaves an address on which
        // nothing listens.
        net::TcpListener closed(0);
        nowhere = net::TcpEndpoint(boost::asio::ip::address_v4::loopback(), closed.port());
    }
    std::error_code code;
    std::string text;
    EXPECT_FALSE(net::TcpConnection::open(nowhere, Clock::now() + 20s, code, text));
    EXPECT_TRUE(code == std::errc::connection_refused) << code.message();
    EXPECT_EQ(text, "Connection refused");
}

TEST(TcpConnection, AReadThatTimesOutGoesOnWaiting) {
    Pair p;
    ASSERT_TRUE(p.client && p.server);
    char buf[16];
    // Nothing has been sent yet, so the 50 ms run out. The time-out must neither close the
    // connection nor lose the bytes that arrive for the later read.
    auto first = p.client->read_some(buf, sizeof buf, Clock::now() + 50ms);
    EXPECT_EQ(first.kind, net::TcpRead::Kind::Timeout);
    ASSERT_TRUE(p.server->write("hello").ok());
    auto second = p.client->read_some(buf, sizeof buf, Clock::now() + 20s);
    ASSERT_EQ(second.kind, net::TcpRead::Kind::Data);
    EXPECT_EQ(std::string(buf, second.bytes), "hello");
    p.server->shut_down();
    // An orderly end reads as Closed, where a reset reads as Failed.
    EXPECT_EQ(p.client->read_some(buf, sizeof buf).kind, net::TcpRead::Kind::Closed);
}

TEST(TcpConnection, ShutDownFromAnotherThreadEndsAWaitingRead) {
    Pair p;
    ASSERT_TRUE(p.client && p.server);
    auto reader = std::async(std::launch::async, [&] {
        char buf[16];
        return p.client->read_some(buf, sizeof buf).kind;
    });
    // This may run before or after the reader starts to wait, and must end the read in both cases,
    // as the read has no deadline of its own. The check therefore rules out Data and names no
    // exact kind.
    p.client->shut_down();
    EXPECT_NE(reader.get(), net::TcpRead::Kind::Data);
}

TEST(TcpConnection, AStalledWriteGivesUpWithWhatWentOut) {
    Pair p;
    ASSERT_TRUE(p.client && p.server);
    // The server never reads: the socket buffers fill and the write stalls part-way.
    const std::string huge(15'000'000, 'A');
    auto written = p.client->write(huge, 300ms);
    EXPECT_TRUE(written.timed_out);
    EXPECT_GT(written.sent, 0u);
    EXPECT_LT(written.sent, huge.size());
    p.client->shut_down();
}

TEST(TcpConnection, AResetReachesThePeerAsAnError) {
    Pair p;
    ASSERT_TRUE(p.client && p.server);
    p.client->keep_alive({});
    // A reset drops the connection without the orderly end of shut_down, so the client gets an
    // error code and not Closed.
    p.server->reset();
    char buf[16];
    auto r = p.client->read_some(buf, sizeof buf, Clock::now() + 20s);
    EXPECT_EQ(r.kind, net::TcpRead::Kind::Failed);
    EXPECT_TRUE(r.error == std::errc::connection_reset) << r.error.message();
}

TEST(TcpConnection, AResetFromAnotherThreadEndsAWaitingReadOnBothEnds) {
    Pair p;
    ASSERT_TRUE(p.client && p.server);
    auto reader = std::async(std::launch::async, [&] {
        char buf[16];
        return p.server->read_some(buf, sizeof buf).kind;
    });
    // The local reader has no deadline, so the reset alone has to end it; the peer learns of it
    // separately, through the connection_reset below.
    p.server->reset();
    EXPECT_NE(reader.get(), net::TcpRead::Kind::Data);
    char buf[16];
    auto r = p.client->read_some(buf, sizeof buf, Clock::now() + 20s);
    EXPECT_EQ(r.kind, net::TcpRead::Kind::Failed);
    EXPECT_TRUE(r.error == std::errc::connection_reset) << r.error.message();
}

TEST(TcpConnection, AfterAWriteCutShortNothingMoreGoesOut) {
    Pair p;
    ASSERT_TRUE(p.client && p.server);
    const std::string huge(15'000'000, 'A');
    // The cut must really happen, or the next write would be an ordinary one and the test would
    // show nothing.
    ASSERT_TRUE(p.client->write(huge, 300ms).timed_out);
    // Room frees up as the peer reads, but the next message would start inside the cut one.
    auto next = p.client->write("x", 300ms);
    EXPECT_FALSE(next.ok());
    EXPECT_EQ(next.sent, 0u);
}

TEST(TcpListener, CloseFromAnotherThreadEndsAWaitingAcceptAndRefusesNewcomers) {
    net::TcpListener listener(0);
    const auto port = listener.port();
    auto accepted = std::async(std::launch::async, [&] { return listener.accept(); });
    listener.close();
    EXPECT_FALSE(accepted.get());
    // A new accept after close gives null instead of waiting for a peer that cannot come.
    EXPECT_FALSE(listener.accept());
    std::error_code code;
    std::string text;
    EXPECT_FALSE(net::TcpConnection::open(net::TcpEndpoint(boost::asio::ip::address_v4::loopback(), port),
                                          Clock::now() + 20s, code, text));
    EXPECT_TRUE(code == std::errc::connection_refused) << code.message();
}

TEST(TcpConnection, AConnectThatIsNeverAnsweredGivesUpAtItsDeadline) {
    // A listener whose backlog is full leaves further SYNs unanswered.
    net::TcpListener listener(0);
    std::vector<std::unique_ptr<net::TcpConnection>> queued;
    std::error_code code;
    std::string text;
    const net::TcpEndpoint at(boost::asio::ip::address_v4::loopback(), listener.port());
    // Nothing accepts, so connections pile up in the backlog, and queued keeps them open so that
    // they go on taking room. 64 is just a bound: the loop ends at the first failure, whose text
    // is checked below.
    for (int i = 0; i < 64; ++i) {
        auto c = net::TcpConnection::open(at, Clock::now() + 200ms, code, text);
        if (!c) break;
        queued.push_back(std::move(c));
    }
    EXPECT_EQ(text, "timed out connecting");
}
