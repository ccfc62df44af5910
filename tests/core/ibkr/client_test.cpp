// The TWS client against the simulator: negotiation, refusals, routing of concurrent requests,
// and subscriptions ending with the connection.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "core/ibkr/tws/client.hpp"
#include "sim_fixture.hpp"

namespace tws = tallyvox::ibkr::tws;
namespace sim = tallyvox::sim::tws;
using namespace ibkr_test;

namespace {

// Uses the fixture's kPatience for both limits, so that tests which expect an answer do not depend
// on the client's default time-outs.
tws::ClientOptions patient() {
    tws::ClientOptions o;
    o.connect_timeout = kPatience;
    o.request_timeout = kPatience;
    return o;
}

// Reads until a message of kind T arrives (other kinds are skipped); fails on end or time-out.
template <class T>
T next_of(tws::Subscription& sub) {
    // A failure is recorded without stopping the test, and a default T is returned. That lets this
    // work in a function with a return value and inside the worker lambdas, but callers that loop
    // on the result need their own way out.
    tws::Incoming m;
    while (sub.next(kPatience, m) == tws::Subscription::Status::Message) {
        if (auto* v = std::get_if<T>(&m)) return *v;
    }
    ADD_FAILURE() << "subscription ended before the expected message";
    return T{};
}

// Yields a loopback port with nothing listening on it. The zeroed sin_port asks the kernel to pick
// a free port, getsockname reads back which one, and closing the socket gives it up before the
// caller connects.
uint16_t closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace

TEST(TwsClient, NegotiatesAndTradesAtEveryVersionOfTheWindow) {
    for (int version : {187, 188, 189, 190, 192, 193, 194, 195, 198, 199, 200}) {
        SCOPED_TRACE(version);
        sim::TwsSim s(sim_options(version));
        auto client = tws::Client::connect("127.0.0.1", s.port(), 31, patient());
        ASSERT_TRUE(client) << client.error().text();
        EXPECT_EQ((*client)->server_version(), version);
        // Subscribed before the order is placed, so the resulting OpenOrder message has somewhere
        // to arrive.
        auto updates = (*client)->order_updates();
        ASSERT_TRUE(updates);

        tws::OrderTicket t;
        t.contract.symbol = "AAPL";
        t.action = "BUY";
        t.total_quantity = 3;
        t.order_type = "LMT";
        t.lmt_price = 100.5;  // below the market: stays working
        t.tif = "DAY";
        t.account = "DU1234567";
        auto order_id = (*client)->place_order(t);
        ASSERT_TRUE(order_id);
        // The ticket is passed without an id; the one used comes back from place_order and is then
        // needed to match the open order and to cancel it.
        t.order_id = *order_id;
        auto open = next_of<tws::OpenOrder>(*updates);
        EXPECT_EQ(open.order.order_id, t.order_id);
        EXPECT_EQ(open.order.lmt_price, 100.5);

        auto cancel = (*client)->cancel_order(t.order_id);
        ASSERT_TRUE(cancel);
        tws::OrderStatus status;
        // Statuses before the final one are skipped. The HasFailure test is what ends the loop if
        // the subscription stops: next_of would then keep returning a default status that is not
        // "Cancelled".
        do {
            status = next_of<tws::OrderStatus>(*cancel);
        } while (status.status != "Cancelled" && !::testing::Test::HasFailure());
        // The simulator answers 320 to a request whose field count does not fit the version.
        for (const auto& r : s.received()) EXPECT_TRUE(r.msg_id == 3 || r.msg_id == 4 || r.msg_id == 71);
    }
}

TEST(TwsClient, RefusesOrFailsWithItsOwnErrorTextsAndSaysWhy) {
    // The expected text is matched as a substring, while the failure value must be equal, so
    // callers can tell the causes apart without parsing text.
    struct Case {
        const char* name;
        int sim_version;
        bool refuse;
        bool reject_id;
        const char* expected;
        tws::ConnectFailure failure;
    };
    const Case cases[] = {
        {"server below the floor", 176, false, false, "TWS / IB Gateway too old: server version 176",
         tws::ConnectFailure::TooOld},
        {"socket closed before the handshake", 200, true, false, "failed to fill whole buffer",
         tws::ConnectFailure::ClosedDuringHandshake},
        {"client id refused", 200, false, true, "326 Unable to connect as the client id is already in use",
         tws::ConnectFailure::ClosedDuringHandshake},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto opts = sim_options(c.sim_version);
        opts.faults.refuse_connections = c.refuse;
        opts.faults.reject_client_ids = c.reject_id;
        sim::TwsSim s(opts);
        // Starts as Other, which no row expects, so a match proves that connect filled it in.
        tws::ConnectFailure failure = tws::ConnectFailure::Other;
        auto client = tws::Client::connect("127.0.0.1", s.port(), 5, patient(), nullptr, &failure);
        ASSERT_FALSE(client);
        EXPECT_NE(client.error().text().find(c.expected), std::string::npos) << client.error().text();
        EXPECT_EQ(failure, c.failure);
    }
    // A refused TCP connection needs no simulator, only a port without a listener, and must be
    // told apart from a peer that accepts and then closes.
    tws::ConnectFailure failure = tws::ConnectFailure::Other;
    auto refused = tws::Client::connect("127.0.0.1", closed_port(), 5, patient(), nullptr, &failure);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("Connection refused"), std::string::npos) << refused.error().text();
    EXPECT_EQ(failure, tws::ConnectFailure::Refused);
}

// The socket listens but accept is not called. The kernel still completes the TCP connection from
// the backlog, so the client gets past connecting and then waits for a handshake reply that does
// not come. Only the 200 ms limit can end that wait.
TEST(TwsClient, HandshakeWithASilentPeerEndsAtTheConnectTimeout) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(fd, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    tws::ClientOptions o;
    o.connect_timeout = std::chrono::milliseconds(200);
    auto client = tws::Client::connect("127.0.0.1", ntohs(a.sin_port), 5, o);
    ::close(fd);
    ASSERT_FALSE(client);
    EXPECT_NE(client.error().text().find("did not complete the handshake"), std::string::npos);
}

TEST(TwsClient, DuplicateClientIdIsRefusedWhileTheFirstSessionLives) {
    sim::TwsSim s(sim_options());
    auto first = tws::Client::connect("127.0.0.1", s.port(), 9, patient());
    ASSERT_TRUE(first);
    // Begins at a value that is not the refusal code, so the last check shows that connect stored
    // the code. The first client stays in scope throughout, which keeps id 9 taken; the error text
    // must carry both the closed socket and the 326 that explains it.
    int refusal = -1;
    auto second = tws::Client::connect("127.0.0.1", s.port(), 9, patient(), &refusal);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().text().find("fill whole buffer"), std::string::npos) << second.error().text();
    EXPECT_NE(second.error().text().find("326"), std::string::npos);
    EXPECT_EQ(refusal, tws::kClientIdInUse);
}

TEST(TwsClient, ConcurrentRequestsGetTheirOwnAnswers) {
    sim::TwsSim s(sim_options());
    auto connected = tws::Client::connect("127.0.0.1", s.port(), 11, patient());
    ASSERT_TRUE(connected);
    auto client = *connected;
    const std::vector<std::string> symbols = {"AAPL", "MSFT", "TSLA", "SPY", "NVDA", "AAL"};
    std::vector<std::future<std::string>> answers;
    for (const auto& symbol : symbols) {
        // The async policy forces a thread for each request. With the default policy the calls
        // could be deferred and run one by one at get(), and nothing would overlap on the shared
        // client.
        answers.push_back(std::async(std::launch::async, [client, symbol] {
            auto sub = client->contract_details(tws::StockContract{symbol});
            if (!sub) return std::string("error");
            return next_of<tws::ContractDetails>(*sub).contract.symbol;
        }));
        answers.push_back(std::async(std::launch::async, [client, symbol] {
            auto sub = client->matching_symbols(symbol);
            if (!sub) return std::string("error");
            auto samples = next_of<tws::SymbolSamples>(*sub);
            return samples.descriptions.empty() ? std::string("none") : samples.descriptions[0].contract.symbol;
        }));
    }
    // Two answers were pushed for each symbol, so i / 2 gives the symbol back: answers 4 and 5
    // both belong to symbols[2], TSLA. An answer routed to the wrong request shows up as a
    // different symbol.
    for (size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i].get(), symbols[i / 2]);
}

TEST(TwsClient, EverySubscriptionEndsWhenTheConnectionGoes) {
    sim::TwsSim s(sim_options());
    auto client = tws::Client::connect("127.0.0.1", s.port(), 12, patient());
    ASSERT_TRUE(client);
    auto pnl = (*client)->pnl("DU1234567", "");
    auto updates = (*client)->order_updates();
    auto summary = (*client)->account_summary("All", "NetLiquidation");
    ASSERT_TRUE(pnl && updates && summary);
    // Waiting for one message shows the stream is running before the sessions are dropped.
    next_of<tws::PnL>(*pnl);
    s.drop_sessions();
    for (auto* sub : {&*pnl, &*updates, &*summary}) {
        tws::Incoming m;
        tws::Subscription::Status st;
        // Messages already queued may still be delivered before the end, so they are drained
        // first. The status after them must be Ended; a time-out would mean the subscription was
        // left hanging.
        do {
            st = sub->next(kPatience, m);
        } while (st == tws::Subscription::Status::Message);
        EXPECT_EQ(st, tws::Subscription::Status::Ended);
    }
    EXPECT_FALSE((*client)->connected());
    // A request made after the loss must fail with an error at once instead of returning a
    // subscription that never gets an answer.
    auto after = (*client)->positions();
    ASSERT_FALSE(after);
    EXPECT_NE(after.error().text().find("not connected"), std::string::npos);
}

TEST(TwsClient, DroppedSubscriptionsAreCancelledAtTws) {
    sim::TwsSim s(sim_options());
    auto client = tws::Client::connect("127.0.0.1", s.port(), 13, patient());
    ASSERT_TRUE(client);
    // TWS allows two summary subscriptions at a time; cancelled ones must not count.
    for (int i = 0; i < 4; ++i) {
        // The subscription is destroyed at the end of each pass, and that is what must cancel it.
        // If cancelled ones still counted, the third pass would exceed the limit of two and its
        // first message would not be a summary row.
        auto sub = (*client)->account_summary("All", "NetLiquidation");
        ASSERT_TRUE(sub);
        tws::Incoming m;
        ASSERT_EQ(sub->next(kPatience, m), tws::Subscription::Status::Message);
        EXPECT_TRUE(std::holds_alternative<tws::AccountSummaryRow>(m)) << "answer " << i << " was " << m.index();
    }
    EXPECT_TRUE(s.wait_for([](const sim::Received& r) { return r.msg_id == 63; }, kPatience));
}

// TWS drops a client that sends more than 50 messages a second (the simulator too). A burst of
// quote requests goes out at most 45 a second, and an order sent meanwhile goes ahead of it.
TEST(TwsClient, OutgoingMessagesArePacedWithOrdersFirst) {
    auto options = sim_options();
    options.market_interval = std::chrono::milliseconds(0);
    // Makes the simulator enforce the limit, so sending too fast also shows up as a lost
    // connection in the connected() check below.
    options.faults.max_messages_per_second = 50;
    sim::TwsSim s(options);
    auto client = tws::Client::connect("127.0.0.1", s.port(), 31, patient());
    ASSERT_TRUE(client) << client.error().text();
    auto stream = (*client)->market_data_stream();
    ASSERT_TRUE(stream);
    // At 45 a second, 80 requests need well over a second, which leaves a queue for the order to
    // overtake.
    constexpr int kQuotes = 80;
    std::thread burst([&] {
        for (int i = 0; i < kQuotes; ++i) EXPECT_TRUE((*client)->request_quotes(tws::StockContract{"AAPL"}));
    });
    // The order is held back until 20 quote requests have arrived, so it is sent in the middle of
    // the burst, with up to 60 still to come.
    ASSERT_TRUE(s.wait_for_count(1, 20, kPatience));
    tws::OrderTicket ticket;
    ticket.contract.symbol = "AAPL";
    ticket.action = "BUY";
    ticket.total_quantity = 1;
    ticket.order_type = "MKT";
    ticket.tif = "DAY";
    ticket.account = "DU1234567";
    ASSERT_TRUE((*client)->place_order(ticket));
    burst.join();
    ASSERT_TRUE(s.wait_for_count(1, kQuotes, kPatience));
    EXPECT_TRUE((*client)->connected()) << (*client)->close_reason();
    const auto received = s.received();
    size_t most_in_a_second = 0;
    // Counts, from each message, those that arrived less than a second after it, and keeps the
    // highest count. With arrivals at 0.0, 0.4, 0.9 and 1.0 s the window from the first holds
    // three, because exactly one second is outside. Stopping at the first one outside relies on
    // the list being in order of arrival.
    for (size_t i = 0; i < received.size(); ++i) {
        size_t n = 0;
        for (size_t j = i; j < received.size() && received[j].at - received[i].at < std::chrono::seconds(1); ++j) ++n;
        most_in_a_second = std::max(most_in_a_second, n);
    }
    // 45 a second as sent; as read here (and by TWS), a message delayed in the socket can make
    // a window look a little fuller. TWS's own limit is 50.
    EXPECT_LE(most_in_a_second, 50u);
    // Positions in the arrival list: message id 3 is the order and id 1 a quote request. The order
    // need only arrive before the last quote request, not at an exact place, since how many have
    // already gone out varies from run to run.
    size_t order_at = 0, last_quote_at = 0;
    for (size_t i = 0; i < received.size(); ++i) {
        if (received[i].msg_id == 3) order_at = i;
        if (received[i].msg_id == 1) last_quote_at = i;
    }
    EXPECT_LT(order_at, last_quote_at) << "the order waited behind the quote requests";
}
