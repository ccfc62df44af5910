// How fast order updates come off the wire: framing plus decoding of the messages an order
// update burst is made of, and the round trip of a request through the client and the simulator.
#include <benchmark/benchmark.h>

#include "bench/quiet_benchmarks.hpp"
#include "core/ibkr/tws/client.hpp"
#include "core/ibkr/tws/decoder.hpp"
#include "core/ibkr/tws/wire.hpp"
#include "sim/tws/encode.hpp"
#include "sim/tws/tws_sim.hpp"

namespace tws = tallyvox::ibkr::tws;
namespace sim = tallyvox::sim::tws;

// Times decode_message alone: the payload is built once before the loop and goes in without
// passing through a FrameBuffer.
static void BM_DecodeOpenOrder(benchmark::State& state) {
    const auto world = sim::paper_world();
    const std::string payload = sim::open_order(200, world.orders.front());
    for (auto _ : state) {
        auto decoded = tws::decode_message(payload, 200);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_DecodeOpenOrder);

// One iteration takes 100 framed status messages through a fresh FrameBuffer. They are appended in
// one piece, so no frame is split between two appends.
static void BM_FrameAndDecodeStatusBurst(benchmark::State& state) {
    const auto world = sim::paper_world();
    std::string bytes;
    for (int i = 0; i < 100; ++i) bytes += tws::frame_payload(sim::order_status(world.orders.front()));
    for (auto _ : state) {
        tws::FrameBuffer frames;
        frames.append(bytes.data(), bytes.size());
        int n = 0;
        while (auto p = frames.next()) {
            auto decoded = tws::decode_message(*p, 200);
            benchmark::DoNotOptimize(decoded);
            ++n;
        }
        benchmark::DoNotOptimize(n);
    }
    // Counts messages, not bursts: this 100 must equal the count of the loop that fills bytes, or
    // the rate is wrong.
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_FrameAndDecodeStatusBurst);

static void BM_ContractDetailsRoundTrip(benchmark::State& state) {
    sim::SimOptions options;
    options.pnl_interval = std::chrono::hours(1);
    sim::TwsSim simulator(options);
    // Declared after the simulator, so the client is destroyed first, while the simulator still
    // exists.
    auto client = tws::Client::connect("127.0.0.1", simulator.port(), 1);
    if (!client) {
        // Reports the benchmark as failed; returning here keeps the loop from using a client that
        // does not exist.
        state.SkipWithError(client.error().text().c_str());
        return;
    }
    for (auto _ : state) {
        // Request, answer and the subscription's destruction are timed; connecting is not.
        auto sub = (*client)->contract_details(tws::StockContract{"AAPL"});
        tws::Incoming m;
        // Any status other than Message ends the wait too. The 10 s bound each next() call, not
        // the whole answer.
        while (sub->next(std::chrono::seconds(10), m) == tws::Subscription::Status::Message &&
               !std::holds_alternative<tws::ContractDataEnd>(m)) {
        }
    }
}
BENCHMARK(BM_ContractDetailsRoundTrip)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) { return run_benchmarks_quietly(argc, argv); }
