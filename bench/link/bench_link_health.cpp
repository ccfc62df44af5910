// How fast a broken broker link is seen and mended, through the whole session (connector, stream,
// lifecycle) against each simulator behind a relay:
//   - from a reset (RST) of the link to the page's "lost";
//   - from a silent link (TCP open, nothing passes) to "lost";
//   - from the server coming back (refusing, then accepting again; silence ending) to
//     "reconnected", when trading is possible again.
// The silence bounds are the defaults divided by kScale (DXtrade: Ping after 10 s, lost after
// 30 s; TWS: probe after 10 s of quiet, answer within 5 s), and so are the reconnect waits
// (1, 2, 4 … s), so that a run takes under a minute. Silence detection scales with the bounds:
// multiply by kScale for the default figures.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/debug.hpp"
#include "core/dxtrade/connect.hpp"
#include "core/ibkr/connect.hpp"
#include "gui/lifecycle.hpp"
#include "gui/session_services.hpp"
#include "sim/dxtrade/simulator.hpp"
#include "sim/dxtrade/trading_extension.hpp"
#include "sim/relay/tcp_relay.hpp"
#include "sim/tws/tws_sim.hpp"

namespace tallyvox::gui {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

constexpr int kScale = 10;
constexpr int kRuns = 5;

Millis scaled(Millis m) { return m / kScale; }

std::vector<Millis> scaled_waits() {
    return {scaled(1s), scaled(2s), scaled(4s), scaled(8s), scaled(16s), scaled(30s)};
}

// Notes when each "link-health" state arrives.
class LinkClock : public Host {
public:
    void emit(std::string_view event, std::string payload) override {
        if (event != "link-health") return;
        const auto state = nlohmann::json::parse(payload).value("state", "");
        {
            std::lock_guard lock(mutex_);
            arrivals_.push_back({state, Clock::now()});
        }
        changed_.notify_all();
    }
    void emit_state_update(StateUpdate) override {}
    void run_on_main(std::function<void()> fn) override { fn(); }
    std::optional<std::string> close_window() override { return std::nullopt; }

    size_t mark() {
        std::lock_guard lock(mutex_);
        return arrivals_.size();
    }
    // When `state` first arrived after `from`; nothing within a minute.
    std::optional<Clock::time_point> wait_for(const std::string& state, size_t from) {
        std::unique_lock lock(mutex_);
        std::optional<Clock::time_point> at;
        changed_.wait_for(lock, 60s, [&] {
            for (size_t i = from; i < arrivals_.size(); ++i) {
                if (arrivals_[i].first == state) {
                    at = arrivals_[i].second;
                    return true;
                }
            }
            return false;
        });
        return at;
    }
    // Waits until `count` "lost" arrived after `from` (the loss, then each attempt).
    bool wait_for_losses(size_t from, size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] {
            size_t n = 0;
            for (size_t i = from; i < arrivals_.size(); ++i) n += arrivals_[i].first == "lost" ? 1 : 0;
            return n >= count;
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, Clock::time_point>> arrivals_;
};

struct Figures {
    std::vector<double> reset_to_lost, silence_to_lost, back_to_trading;
};

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// One session, broken kRuns times each way.
Figures measure(const std::function<Result<BrokerSession>(const Config&)>& connector, const Config& config,
                sim::TcpRelay& relay) {
    LinkClock host;
    TaskRuntime runtime;
    Services services;
    services.connect_broker = connector;
    services.start_order_logger = production_services().start_order_logger;
    services.event_wait = 50ms;
    services.reconnect_waits = scaled_waits();
    auto ctx = std::make_shared<CommandContext>(CommandContext{std::make_shared<GuiState>(config), host, runtime, services});
    Figures f;
    if (Answer a = connect(ctx); !a.ok) {
        std::fprintf(stderr, "connect failed: %s\n", a.text.c_str());
        return f;
    }
    for (int run = 0; run < kRuns; ++run) {
        // A reset, with the server refusing until the first attempt has failed.
        size_t mark = host.mark();
        relay.set_refusing(true);
        const auto reset_at = Clock::now();
        relay.drop();
        auto lost = host.wait_for("lost", mark);
        if (lost) f.reset_to_lost.push_back(ms_between(reset_at, *lost));
        host.wait_for_losses(mark, 3);  // the loss, attempt 1 (refused), attempt 2 begun
        auto back_at = Clock::now();
        relay.set_refusing(false);
        if (auto again = host.wait_for("reconnected", mark)) f.back_to_trading.push_back(ms_between(back_at, *again));

        // Silence, until the loss is seen.
        mark = host.mark();
        const auto silent_at = Clock::now();
        relay.set_silent(true);
        lost = host.wait_for("lost", mark);
        if (lost) f.silence_to_lost.push_back(ms_between(silent_at, *lost));
        back_at = Clock::now();
        relay.set_silent(false);
        if (auto again = host.wait_for("reconnected", mark)) f.back_to_trading.push_back(ms_between(back_at, *again));
    }
    (void)disconnect(*ctx);
    return f;
}

void print(const char* what, std::vector<double> values) {
    if (values.empty()) {
        std::printf("  %-34s no figure\n", what);
        return;
    }
    std::sort(values.begin(), values.end());
    std::printf("  %-34s median %8.1f ms   worst %8.1f ms   (%zu runs)\n", what, values[values.size() / 2],
                values.back(), values.size());
}

void report(const char* broker, const Figures& f) {
    std::printf("%s\n", broker);
    print("reset -> \"lost\"", f.reset_to_lost);
    print("silence -> \"lost\"", f.silence_to_lost);
    print("server back -> \"reconnected\"", f.back_to_trading);
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

Figures dxtrade_figures() {
    sim::SimulatorOptions options;
    options.quote_rate = 0;
    options.seed = 5;
    sim::Simulator simulator(options);
    sim::install_trading_routes(simulator);
    if (!simulator.start().ok()) return {};
    sim::TcpRelay relay(simulator.port());
    Config config;
    config.broker.base_url = "http://127.0.0.1:" + std::to_string(relay.port());
    config.account.id = "27071";
    auto connector = [](const Config& c) {
        dxtrade::ConnectOptions o;
        o.credentials = [] { return Result<Credentials>(Credentials{"trader", "secret"}); };
        o.timings.stream.read_timeout = scaled(5s);
        o.timings.stream.ping_after = scaled(10s);
        o.timings.stream.lost_after = scaled(30s);
        return dxtrade::connect(c, o);
    };
    auto f = measure(connector, config, relay);
    simulator.stop();
    return f;
}

Figures ibkr_figures() {
    sim::tws::SimOptions options;
    options.pnl_interval = 1h;
    sim::tws::TwsSim tws(options);
    sim::TcpRelay relay(tws.port());
    Config config;
    config.broker.broker_type = BrokerType::ibkr;
    config.broker.gateway_address = "127.0.0.1:" + std::to_string(relay.port());
    config.broker.client_id = 7300;
    auto connector = [](const Config& c) {
        ibkr::ConnectOptions o;
        o.timings.position_poll = 1h;
        o.timings.poll_slice = 20ms;
        o.timings.order_stream_idle = 20ms;
        o.timings.client.idle_probe = scaled(10s);
        o.timings.client.probe_answer = scaled(5s);
        return ibkr::connect(c, o);
    };
    return measure(connector, config, relay);
}

}  // namespace
}  // namespace tallyvox::gui

int main() {
    using namespace tallyvox::gui;
    // The sessions keep an order log: it goes to a private HOME, never into the trader's own.
    char home[] = "/tmp/tallyvox-bench-link-XXXXXX";
    if (mkdtemp(home) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    setenv("HOME", home, 1);
    // The connectors' own lines are dropped: only figures are printed.
    tallyvox::drop_diagnostics();
    std::printf("Broken link: detection and recovery (bounds and reconnect waits = defaults / %d; load %s)\n", kScale,
                load_average().c_str());
    report("DXtrade (Ping after 1 s, lost after 3 s)", dxtrade_figures());
    report("TWS (probe after 1 s of quiet, answer within 0.5 s)", ibkr_figures());
    std::printf("load after: %s\n", load_average().c_str());
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return 0;
}
