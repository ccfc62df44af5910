// Bad input from TWS: dropped or ended cleanly, never a crash, never a hang.
#include <gtest/gtest.h>

#include "core/ibkr/tws/client.hpp"
#include "core/ibkr/tws/wire.hpp"
#include "sim_fixture.hpp"

namespace tws = tallyvox::ibkr::tws;
namespace sim = tallyvox::sim::tws;
using namespace ibkr_test;
using namespace std::string_literals;

TEST(TwsClientBadInput, MalformedMessagesAreDroppedOrEndTheConnectionCleanly) {
    // The bytes go to the client exactly as given, and close_after makes the simulator hang up
    // behind them. The survives flag picks which of the two outcomes below is required.
    struct Case {
        const char* name;
        std::string bytes;
        bool close_after;
        bool survives;
    };
    // The s suffix keeps the embedded NULs that end each field. An octal escape takes at most
    // three digits, so "\0001" is a NUL followed by the character 1. In the mid-message row the
    // length says 0x40, or 64 bytes, but only four follow before the close.
    const Case cases[] = {
        {"unknown message id", tws::frame_payload("777\0x\0y\0"s), false, true},
        {"field that does not parse", tws::frame_payload("3\0abc\0Filled\0"s), false, true},
        {"last field without terminator", tws::frame_payload("9\0001\0005"s), false, true},
        {"empty frame", tws::frame_payload(""), false, true},
        {"impossible count", tws::frame_payload("79\0001\0999999999\0"s), false, true},
        {"oversized frame", "\x7f\xff\xff\xff" + std::string(16, 'x'), false, false},
        {"peer stops mid-message", std::string("\0\0\0\x40", 4) + "3\0005\0"s, true, false},
        {"peer stops mid-length", std::string("\0\0", 2), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::TwsSim s(sim_options());
        tws::ClientOptions o;
        o.connect_timeout = kPatience;
        o.request_timeout = kPatience;
        auto client = tws::Client::connect("127.0.0.1", s.port(), 21, o);
        ASSERT_TRUE(client);
        // Opened before the bad bytes go out, so that the end of the connection can be seen on a
        // live subscription.
        auto updates = (*client)->order_updates();
        ASSERT_TRUE(updates);
        s.inject(c.bytes, c.close_after);
        if (c.survives) {
            // The reader went past the bad message: a request after it is still answered.
            auto accounts = (*client)->managed_accounts();
            ASSERT_TRUE(accounts) << accounts.error().text();
            EXPECT_EQ(accounts->front(), "DU1234567");
            EXPECT_TRUE((*client)->connected());
        } else {
            tws::Incoming m;
            // Ended, not a time-out, is required: a reader still waiting for the rest of a frame
            // would fail here once kPatience runs out.
            EXPECT_EQ(updates->next(kPatience, m), tws::Subscription::Status::Ended);
            EXPECT_FALSE((*client)->connected());
            EXPECT_FALSE((*client)->close_reason().empty());
        }
    }
}
