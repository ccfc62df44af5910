/*
 * Checks the channel from both ends: order of delivery, how each side learns that the other has
 * gone, and transfer between threads.
 */
#include "core/channel.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tallyvox {
namespace {

using namespace std::chrono_literals;

TEST(EventChannel, DeliversInOrderThenReportsDisconnectionAfterDraining) {
    auto [tx, rx] = Channel<int>::make();
    auto tx2 = tx;
    int v = 0;
    EXPECT_EQ(rx.recv_for(0ms, v), RecvStatus::Timeout);
    EXPECT_TRUE(tx.send(1));
    EXPECT_TRUE(tx2.send(2));
    // Dropping one sender must not disconnect the receiver while tx2 is still alive.
    tx.reset();
    EXPECT_EQ(rx.recv_for(0ms, v), RecvStatus::Value);
    EXPECT_EQ(v, 1);
    tx2.send(3);
    tx2.reset();
    EXPECT_EQ(rx.recv_for(0ms, v), RecvStatus::Value);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(rx.recv(), std::optional<int>(3));
    // With no senders left, the hour must not be waited out; disconnection is reported at once.
    EXPECT_EQ(rx.recv_for(1h, v), RecvStatus::Disconnected);
    EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(EventChannel, SenderLearnsThatTheReceiverIsGone) {
    auto [tx, rx] = Channel<int>::make();
    EXPECT_TRUE(tx.receiver_alive());
    rx.close();
    EXPECT_FALSE(tx.receiver_alive());
    EXPECT_FALSE(tx.send(1));
}

TEST(EventChannel, ValuesFromAnotherThreadArriveCompleteAndInOrder) {
    auto [tx, rx] = Channel<std::vector<int>>::make();
    // The sender moves into the thread's closure and dies with it, which ends the recv loop below.
    // A copy kept here would leave that loop waiting forever.
    std::thread producer([tx = std::move(tx)]() mutable {
        for (int i = 0; i < 1000; ++i) tx.send(std::vector<int>(3, i));
    });
    int expected = 0;
    while (auto v = rx.recv()) {
        ASSERT_EQ(*v, std::vector<int>(3, expected));
        ++expected;
    }
    producer.join();
    EXPECT_EQ(expected, 1000);
}

}  // namespace
}  // namespace tallyvox
