#pragma once
// Every order list the session sees, upserted into orders.db on a thread of its own so that
// broker events and commands never wait for the disk.
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/channel.hpp"
#include "core/debug.hpp"
#include "core/error.hpp"
#include "core/types.hpp"

namespace tallyvox::gui {

namespace log_event {
struct Orders {
    std::string account_id;
    std::vector<Order> orders;
};
struct Shutdown {};
}  // namespace log_event

using LogEvent = std::variant<log_event::Orders, log_event::Shutdown>;

struct OrderLoggerOptions {
    // Where the logger's lines go; standard error in the program.
    std::function<void(std::string_view)> log = [](std::string_view line) { log_line(line); };
    // How long one statement waits for another process's lock before it fails.
    std::chrono::milliseconds busy_timeout{5000};
};

// orders.db beside config.toml; the error is default_config_path's.
Result<std::filesystem::path> orders_db_path();

class OrderLogger {
public:
    // Spawns the "order-logger" thread, which opens (creating when missing) the database at
    // `db_path`. The error's text() is "Failed to spawn order-logger thread: ..." when the
    // system refuses the thread; database failures are reported by the thread itself.
    static Result<OrderLogger> start(const std::filesystem::path& db_path, OrderLoggerOptions options = {});

    // Queues copies of the orders; nothing for an empty list. Never blocks; a logger whose
    // thread has ended drops them.
    void log_orders(const std::string& account_id, const std::vector<Order>& orders);
    // Asks the thread to finish what is queued ahead of the request and end. Dropping every
    // logger that shares the channel ends it too.
    void shutdown();
    // Ready once the thread has ended and closed the database.
    std::shared_future<void> stopped() const { return stopped_; }

private:
    OrderLogger(Sender<LogEvent> sender, std::shared_future<void> stopped)
        : sender_(std::move(sender)), stopped_(std::move(stopped)) {}
    Sender<LogEvent> sender_;
    std::shared_future<void> stopped_;
};

}  // namespace tallyvox::gui
