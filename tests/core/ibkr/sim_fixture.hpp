#pragma once
// A simulated TWS on a loopback port and connector settings that point at it, with short waits.
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <string>

#include "core/config.hpp"
#include "core/ibkr/connect.hpp"
#include "sim/tws/tws_sim.hpp"

namespace ibkr_test {

using namespace std::chrono_literals;

// Generous enough for a loaded machine; nothing waits this long when things work.
inline constexpr auto kPatience = 10s;

inline tallyvox::ibkr::ConnectOptions fast_options() {
    tallyvox::ibkr::ConnectOptions o;
    o.timings.position_poll = 40ms;
    o.timings.poll_slice = 10ms;
    o.timings.order_stream_idle = 10ms;
    o.timings.cancel_confirmation = kPatience;
    o.timings.client.connect_timeout = kPatience;
    o.timings.client.request_timeout = kPatience;
    return o;
}

inline tallyvox::Config config_for(const tallyvox::sim::tws::TwsSim& sim, std::optional<int32_t> client_id = 7001) {
    tallyvox::Config c;
    c.broker.broker_type = tallyvox::BrokerType::ibkr;
    c.broker.gateway_address = sim.address();
    c.broker.client_id = client_id;
    return c;
}

inline tallyvox::sim::tws::SimOptions sim_options(int max_version = 200) {
    tallyvox::sim::tws::SimOptions o;
    o.max_version = max_version;
    o.pnl_interval = std::chrono::hours(1);  // only the first P&L update, sent on request
    return o;
}

// The order id in a place_order answer "Order N submitted".
inline std::string submitted_id(const std::string& answer) {
    const std::string prefix = "Order ";
    auto end = answer.find(' ', prefix.size());
    return answer.substr(prefix.size(), end - prefix.size());
}

// Polls `ready` until it holds or kPatience passes.
inline bool poll_until(const std::function<bool()>& ready) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ready();
}

// How many requests with this message id the simulator has received.
inline size_t received_count(const tallyvox::sim::tws::TwsSim& sim, int msg_id) {
    size_t n = 0;
    for (const auto& r : sim.received()) n += r.msg_id == msg_id ? 1 : 0;
    return n;
}

// The next event of kind T that satisfies `wanted` within kPatience; other events are skipped.
template <class T, class Wanted>
std::optional<T> next_event(tallyvox::EventStream& stream, Wanted wanted) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    tallyvox::BrokerEvent e;
    while (stream.events.recv_for(
               std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()), e) ==
           tallyvox::RecvStatus::Value) {
        if (auto* v = std::get_if<T>(&e); v && wanted(*v)) return *v;
    }
    return std::nullopt;
}

}  // namespace ibkr_test
