#pragma once
// What every command works with: the shared state, the shell, the task runtime, and the outside
// services (keyring, connectors, clock) that tests replace.
#include <chrono>
#include <filesystem>
#include <variant>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/broker.hpp"
#include "core/config.hpp"
#include "core/credentials.hpp"
#include "gui/gui_state.hpp"
#include "gui/shell/command_table.hpp"
#include "gui/shell/host.hpp"
#include "gui/shell/task_runtime.hpp"

namespace tallyvox::gui {

struct Services {
    std::function<Result<Credentials>()> load_credentials = tallyvox::load_credentials;
    std::function<Result<void>(const std::string&, const std::string&)> save_credentials = tallyvox::save_credentials;
    // Logs in with the configuration's broker and builds the session (blocking).
    std::function<Result<BrokerSession>(const Config&)> connect_broker;
    // Logs in again after the stream was lost; connect_broker when empty.
    std::function<Result<BrokerSession>(const Config&)> reconnect_broker;
    // Starts the session's order logger writing to `db_path`, telling the page through `host`
    // while the log is not being written; the start error text on failure.
    std::function<std::variant<std::shared_ptr<OrderRecorder>, std::string>(const std::filesystem::path& db_path,
                                                                            Host& host)>
        start_order_logger;
    // The clock the refresh reads for the day's order history.
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
    // How long the forwarding task waits for an event before it looks for a stop request.
    std::chrono::milliseconds event_wait{5000};
    // The waits before each reconnect attempt after the stream was lost; the last one repeats.
    std::vector<std::chrono::milliseconds> reconnect_waits{std::chrono::seconds(1),  std::chrono::seconds(2),
                                                           std::chrono::seconds(4),  std::chrono::seconds(8),
                                                           std::chrono::seconds(16), std::chrono::seconds(30)};
    // How long a closed window waits for the order logger to write what is queued.
    std::chrono::milliseconds order_log_wait{2000};
    // After this long with nothing from the broker, an order waits for the broker to answer a
    // ping, at most link_ping_limit, before it goes.
    std::chrono::milliseconds quiet_link_after{10'000};
    std::chrono::milliseconds link_ping_limit{1'000};
    // How long a flatten waits for the broker's list to show its cancels before it sizes the closes.
    std::chrono::milliseconds cancel_settle_wait{2000};
    // How long a sent order may stay unseen in the broker's list before it is shown as unconfirmed.
    std::chrono::milliseconds in_flight_bound{10'000};
    // How long an unconfirmed order must be missing from the broker's whole list to be taken as
    // never received: a request stuck in the network may still arrive and execute late.
    std::chrono::milliseconds unconfirmed_settle_after{30'000};
};

struct CommandContext {
    std::shared_ptr<GuiState> state;
    Host& host;
    TaskRuntime& runtime;
    Services services;
};

// The handle of the connected broker, or nothing.
inline std::shared_ptr<BrokerHandle> broker_of(GuiState& state) { return state.broker.get(); }

// Runs a broker operation on a blocking worker; maps a failed task and a failed operation to the
// page's texts, and a result through `on_success`.
template <class T, class Op, class OnSuccess>
Answer call_broker(CommandContext& ctx, Op op, OnSuccess on_success,
                   const std::function<std::string(const std::string&)>& wrap_error = {}) {
    auto joined = ctx.runtime.run_blocking(std::move(op));
    if (!joined.ok()) return Answer::error("Task join error: " + joined.failure());
    Result<T>& result = joined.value();
    if (!result.ok()) {
        std::string text = result.error().display();
        return Answer::error(wrap_error ? wrap_error(text) : text);
    }
    if constexpr (std::is_void_v<T>) {
        return on_success();
    } else {
        return on_success(std::move(result.value()));
    }
}

void register_commands(CommandTable& table, const std::shared_ptr<CommandContext>& ctx);

}  // namespace tallyvox::gui
