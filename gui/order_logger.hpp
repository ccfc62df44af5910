#pragma once
// Every order list the session sees, written to orders.db on a thread of its own so that broker
// events and commands never wait for the disk. Only what changed is written, one transaction
// per batch; a batch that fails waits and is tried again, and the page is told while the log is
// not being written.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/debug.hpp"
#include "core/error.hpp"
#include "core/types.hpp"

namespace tallyvox::gui {

struct StopOnLastCopy;

struct OrderLoggerOptions {
    // Where the logger's lines go; standard error in the program.
    std::function<void(std::string_view)> log = [](std::string_view line) { log_line(line); };
    // How long one statement waits for another process's lock before it fails.
    std::chrono::milliseconds busy_timeout{5000};
    // The waits before each new try after the file could not be opened or a batch not
    // written; the last one repeats.
    std::vector<std::chrono::milliseconds> retry_waits{std::chrono::seconds(1),  std::chrono::seconds(2),
                                                       std::chrono::seconds(4),  std::chrono::seconds(8),
                                                       std::chrono::seconds(16), std::chrono::seconds(30)};
    // How many order updates may wait in memory before older versions of one order are folded
    // into its newest.
    size_t queue_bound = 50000;
    // Told when the log stops being written, with a sentence for the page, and (with nothing)
    // when it writes again.
    std::function<void(const std::optional<std::string>&)> on_health;
    // Told when a damaged file was moved aside and a new one started.
    std::function<void(const std::string&)> on_notice;
    // Told after each batch reached the disk, with its number of rows.
    std::function<void(size_t rows)> on_written;
    // The SQLite VFS to open the file through; the default when empty.
    std::string vfs;
};

// orders.db beside config.toml; the error is default_config_path's.
Result<std::filesystem::path> orders_db_path();

class OrderLogger {
public:
    // Spawns the "order-logger" thread, which opens (creating when missing) the database at
    // `db_path`. The error's text() is "Failed to spawn order-logger thread: ..." when the
    // system refuses the thread; database failures are reported by the thread itself.
    static Result<OrderLogger> start(const std::filesystem::path& db_path, OrderLoggerOptions options = {});

    // Queues copies of the orders; nothing for an empty list. Never waits for the disk; a logger
    // whose thread has ended drops them.
    void log_orders(const std::string& account_id, const std::vector<Order>& orders);
    // Asks the thread to write what is queued and end. Dropping every logger that shares the
    // thread ends it too.
    void shutdown();
    // Ready once the thread has ended and closed the database.
    std::shared_future<void> stopped() const { return stopped_; }

    struct Shared;

private:
    OrderLogger(std::shared_ptr<Shared> shared, std::shared_future<void> stopped);
    // The last copy asks the thread to end.
    std::shared_ptr<StopOnLastCopy> owner_;
    std::shared_ptr<Shared> shared_;
    std::shared_future<void> stopped_;
};

}  // namespace tallyvox::gui
