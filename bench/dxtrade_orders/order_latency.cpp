// From the call of place_order to the simulated server holding the order request: the margin
// pre-check round trip plus the order's way out, on loopback with the connection reused.
// Reported per order: median and p99, raw and without the simulator's own handling time, and the
// pre-check request's own way out (the order's, were it sent without the pre-check).
// A second case scripts every pre-check to hang: the order then waits for the pre-check's own
// limit (1.5 s), never for the 30 s of other requests.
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
    // Time the simulator spent inside its own handlers for the current order's exchanges.
    Clock::duration handling{};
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
            std::lock_guard lock(mutex);
            if (call.path != "/api/orders/single") handling += Clock::now() - arrived;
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
    handle.account_id->id = "ACC1";
    handle.cookies->jar.merge_set_cookie("JSESSIONID=abc");
    // Warm the connection.
    (void)handle.place_order("AAPL", Side::Buy, OrderType::Limit, 1, 1.0, {}, TimeInForce::Day, {}, {});

    std::vector<double> raw_us, own_us, precheck_us;
    for (auto _ : state) {
        {
            std::lock_guard lock(sim.mutex);
            sim.handling = {};
        }
        if (precheck_hangs) {
            sim.desk.script("/api/prospectiveMetrics/orders/single", {200, "", {}, sim::DeskAnswer::Fault::Stall});
        }
        auto start = Clock::now();
        auto answer = handle.place_order("AAPL", Side::Buy, OrderType::Limit, 1, 1.0, {}, TimeInForce::Day, {}, {});
        if (!answer.ok()) state.SkipWithError(answer.error().display().c_str());
        std::lock_guard lock(sim.mutex);
        double raw = std::chrono::duration<double, std::micro>(sim.order_seen - start).count();
        double sim_own = std::chrono::duration<double, std::micro>(sim.handling).count();
        raw_us.push_back(raw);
        precheck_us.push_back(std::chrono::duration<double, std::micro>(sim.precheck_seen - start).count());
        own_us.push_back(raw - sim_own);
        state.SetIterationTime(raw / 1e6);
    }
    state.counters["median_us"] = percentile(raw_us, 0.5);
    state.counters["p99_us"] = percentile(raw_us, 0.99);
    state.counters["median_us_beyond_sim"] = percentile(own_us, 0.5);
    state.counters["p99_us_beyond_sim"] = percentile(own_us, 0.99);
    state.counters["precheck_median_us"] = percentile(precheck_us, 0.5);
    state.counters["precheck_p99_us"] = percentile(precheck_us, 0.99);
}

void BM_PlaceOrderToServer(benchmark::State& state) { place_orders(state, false); }
void BM_PlaceOrderPreCheckHangs(benchmark::State& state) { place_orders(state, true); }

}  // namespace

BENCHMARK(BM_PlaceOrderToServer)->Iterations(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);
// 1.5 s each: a few dozen orders show the spread.
BENCHMARK(BM_PlaceOrderPreCheckHangs)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return run_benchmarks_quietly(argc, argv); }
