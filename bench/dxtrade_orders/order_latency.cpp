// From the call of place_order to the simulated server holding the order request, on loopback
// with the connection reused; the advisory margin pre-check goes out beside the order.
// Reported per order: median and p99, and the time to the pre-check request reaching the server.
// A second case scripts every pre-check to hang: the order goes out all the same, as fast.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "bench/quiet_benchmarks.hpp"
#include "core/dxtrade/handle.hpp"
#include "core/net/http_client.hpp"
#include "sim/dxtrade/server.hpp"
#include "sim/dxtrade/trading_desk.hpp"
#include "sim/dxtrade/trading_routes.hpp"

namespace {

using namespace tallyvox;
using Clock = std::chrono::steady_clock;

struct OrderSim {
    std::mutex mutex;
    Clock::time_point order_seen;
    Clock::time_point precheck_seen;
    sim::SimTradingDesk desk{{{"ACC1"}, [] { return int64_t(1'700'000'000'000); }, 30'000, 7, false, {}},
                             [](const sim::StreamMessage&) {}};
    std::unique_ptr<sim::Server> server;

    OrderSim() {
        sim::ServerHooks hooks;
        hooks.on_http = [this](const sim::HttpCall& call) {
            auto arrived = Clock::now();
            if (call.path == "/api/orders/single") {
                std::lock_guard lock(mutex);
                order_seen = arrived;
            }
            if (call.path == "/api/prospectiveMetrics/orders/single") {
                std::lock_guard lock(mutex);
                precheck_seen = arrived;
            }
            auto answer = sim::trading_answer(desk, call, "ACC1");
            return answer ? *answer : sim::HttpAnswer::text(404, "Not Found");
        };
        auto started = sim::Server::start({}, std::move(hooks));
        if (!started) throw std::runtime_error(started.error().display());
        server = std::move(started.value());
    }
};

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void place_orders(benchmark::State& state, bool precheck_hangs) {
    OrderSim sim;
    sim.desk.set_quote("AAPL", 100.00, 100.02);
    dxtrade::DxTradeHandle handle;
    handle.base_url = "http://127.0.0.1:" + std::to_string(sim.server->port());
    handle.csrf_token = "csrf";
    handle.tracking_id = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
    net::HttpOptions options;
    options.user_agent = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/133.0.0.0 Safari/537.36";
    handle.client = std::make_shared<net::HttpClient>(options);
    handle.precheck_client = std::make_shared<net::HttpClient>(options);
    handle.account_id->id = "ACC1";
    handle.cookies->jar.merge_set_cookie("JSESSIONID=abc");
    // Warm the connections.
    (void)handle.place_order("AAPL", Side::Buy, OrderType::Limit, 1, 1.0, {}, TimeInForce::Day, {}, {});
    handle.prechecks->wait_until_idle();

    std::vector<double> raw_us, precheck_us;
    for (auto _ : state) {
        if (precheck_hangs) {
            sim.desk.script("/api/prospectiveMetrics/orders/single", {200, "", {}, sim::DeskAnswer::Fault::Stall});
        }
        auto start = Clock::now();
        auto answer = handle.place_order("AAPL", Side::Buy, OrderType::Limit, 1, 1.0, {}, TimeInForce::Day, {}, {});
        if (!answer.ok()) state.SkipWithError(answer.error().display().c_str());
        // A hanging pre-check is left to its own limit; an answered one is waited for, so that
        // each order's pre-check is its own.
        if (!precheck_hangs) handle.prechecks->wait_until_idle();
        std::lock_guard lock(sim.mutex);
        double raw = std::chrono::duration<double, std::micro>(sim.order_seen - start).count();
        raw_us.push_back(raw);
        if (!precheck_hangs) {
            precheck_us.push_back(std::chrono::duration<double, std::micro>(sim.precheck_seen - start).count());
        }
        state.SetIterationTime(raw / 1e6);
    }
    state.counters["median_us"] = percentile(raw_us, 0.5);
    state.counters["p99_us"] = percentile(raw_us, 0.99);
    if (!precheck_us.empty()) {
        state.counters["precheck_median_us"] = percentile(precheck_us, 0.5);
        state.counters["precheck_p99_us"] = percentile(precheck_us, 0.99);
    }
}

void BM_PlaceOrderToServer(benchmark::State& state) { place_orders(state, false); }
void BM_PlaceOrderPreCheckHangs(benchmark::State& state) { place_orders(state, true); }

}  // namespace

BENCHMARK(BM_PlaceOrderToServer)->Iterations(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlaceOrderPreCheckHangs)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) { return run_benchmarks_quietly(argc, argv); }
