#pragma once
// The orders.db file: its table, opening it (a file that fails its check is moved aside and a
// new one started), and writing one batch of rows as one transaction.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gui/order_log_queue.hpp"

namespace tallyvox::gui {

// Why a step failed, in words for the trader ("disk full", "orders.db is locked by another
// program") and in SQLite's own.
struct OrdersDbFailure {
    std::string reason;
    std::string detail;
};

class OrdersDb {
public:
    struct Options {
        std::chrono::milliseconds busy_timeout{5000};
        // The SQLite VFS to open the file through; the default when empty.
        std::string vfs;
        // Lines for standard error.
        std::function<void(std::string_view)> log;
        // Told when a damaged file was moved aside, with a sentence for the page.
        std::function<void(const std::string&)> on_moved_aside;
        // The time in the moved file's name.
        std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
    };

    // Creates the folder (0700) and the file (0600) when missing, checks the file, and makes the
    // table. A file that is not a database or fails PRAGMA quick_check is renamed
    // orders.db.corrupt-<time> and a new one is made.
    static std::variant<std::unique_ptr<OrdersDb>, OrdersDbFailure> open(const std::filesystem::path& path,
                                                                          const Options& options);
    ~OrdersDb();

    // Every row in one transaction; nothing is written when it fails.
    std::optional<OrdersDbFailure> write(const std::vector<OrderRow>& rows);

    struct Impl;

private:
    explicit OrdersDb(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tallyvox::gui
