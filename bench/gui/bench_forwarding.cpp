// One quote through the forwarding task: from the broker's channel to the "state-update" call
// the page receives (lock, fold, the changed part's JSON, the page's message), at a realistic
// session size.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "gui/lifecycle.hpp"
#include "gui/shell/state_delivery.hpp"

namespace tallyvox::gui {
namespace {

// Times a quote's round trip between two threads. The benchmark thread sends a quote into a
// channel, forward_events takes it on its own thread, and CountingHost stands in for the window,
// counting calls and waking the benchmark thread. Just one quote is under way at a time, so an
// iteration measures latency and not throughput. The mutex guards the counters and the delivery
// object, which both threads reach through the host.
class CountingHost : public Host {
public:
    void emit(std::string_view, std::string payload) override { count(payload.size()); }
    // The bytes of the page call's message, as the window would send it.
    void emit_state_update(StateUpdate update) override {
        // Stays 0 if the delivery has no call to make. The update is counted even so, or the
        // waiting thread would never wake.
        size_t bytes = 0;
        {
            // The lock ends with this block because count takes the same mutex, which is not
            // recursive.
            std::lock_guard lock(mutex_);
            if (auto call = delivery_.call(update)) bytes = std::get<std::string>(call->arguments.back().second).size();
        }
        count(bytes);
    }
    // Runs the function at once on the calling thread, as there is no window loop to post to.
    void run_on_main(std::function<void()> fn) override { fn(); }
    std::optional<std::string> close_window() override { return std::nullopt; }
    // Compares with the running total, so a call that arrived before the wait began is not missed.
    void wait_for(uint64_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return count_ >= count; });
    }
    size_t bytes() {
        std::lock_guard lock(mutex_);
        return bytes_;
    }

private:
    void count(size_t bytes) {
        {
            std::lock_guard lock(mutex_);
            ++count_;
            bytes_ = bytes;
        }
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    StateDelivery delivery_;
    uint64_t count_ = 0;
    size_t bytes_ = 0;
};

class ChannelStreamer : public BrokerStreamer {
public:
    explicit ChannelStreamer(Receiver<BrokerEvent> events) : events_(std::move(events)) {}
    // Moves the receiver out, so a streamer can be started just once. The thread has nothing to do
    // because the benchmark itself feeds the channel.
    Result<EventStream> start() override { return EventStream{std::move(events_), std::thread([] {})}; }

private:
    Receiver<BrokerEvent> events_;
};

// Sets the fields directly instead of applying events, so the setup does not go through the fold.
AppState session_state(int positions, int orders, int quotes) {
    AppState state;
    Account account;
    account.id = "ACC-PAPER-1";
    account.paperMoney = true;
    state.accounts = {account};
    state.current_account = account;
    for (int i = 0; i < positions; ++i) {
        Position p;
        p.symbol = "SYM" + std::to_string(i);
        p.quantity = 100 + i;
        p.cost = 1234.5 + i;
        p.positionKey = PositionKey{std::to_string(1000 + i), "P" + std::to_string(i)};
        state.positions.push_back(p);
    }
    for (int i = 0; i < orders; ++i) {
        Order o;
        o.orderId = std::to_string(880000000 + i);
        o.instrument = "SYM" + std::to_string(i % 100);
        o.status = i % 5 ? OrderStatus::Filled : OrderStatus::Working;
        o.side = i % 2 ? Side::Buy : Side::Sell;
        o.type = OrderType::Limit;
        o.quantity = 100;
        o.limitPrice = 12.34 + i * 0.01;
        o.issueTime = "2025-03-07T14:05:09Z";
        state.orders.push_back(o);
    }
    for (int i = 0; i < quotes; ++i) {
        PriceQuote q;
        q.symbol = "SYM" + std::to_string(i);
        q.bid = 10 + i;
        q.ask = 10.01 + i;
        q.last = 10 + i;
        state.prices[q.symbol] = q;
    }
    return state;
}

void BM_QuoteToStateUpdate(benchmark::State& bench) {
    CountingHost host;
    TaskRuntime runtime;
    auto ctx = std::make_shared<CommandContext>(CommandContext{std::make_shared<GuiState>(), host, runtime, {}});
    ctx->state->app_state.set(session_state(20, static_cast<int>(bench.range(0)), 100));
    auto [tx, rx] = Channel<BrokerEvent>::make();
    ChannelStreamer streamer(std::move(rx));
    // The thread uses the context, streamer and host of this function by reference, so it has to
    // be joined before they go out of scope.
    std::thread forwarding([&] { forward_events(ctx, streamer); });

    uint64_t sent = 0;
    for (auto _ : bench) {
        PriceQuote q;
        q.symbol = "SYM7";
        // The bid steps through 17.00 to 17.99, so each quote differs from the one before it.
        q.bid = 17.0 + static_cast<double>(sent % 100) * 0.01;
        q.timestamp = static_cast<int64_t>(sent);
        tx.send(events::PriceUpdate{q});
        host.wait_for(++sent);
    }
    bench.counters["payload_bytes"] = static_cast<double>(host.bytes());
    // Dropping the sender closes the channel and lets forward_events return. Joining first would
    // wait on a thread that still waits for events.
    tx.reset();
    forwarding.join();
}
// Wall time is used because the work happens on the forwarding thread, which this thread's CPU
// time would leave out.
BENCHMARK(BM_QuoteToStateUpdate)->Arg(0)->Arg(300)->Arg(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tallyvox::gui
