#include "gui/order_logger.hpp"

#include <pthread.h>

#include <optional>
#include <system_error>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>

#include "core/config.hpp"

namespace tallyvox::gui {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS orders ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "logged_at TEXT NOT NULL DEFAULT (datetime('now')), "
    "account_id TEXT, "
    "order_id TEXT, "
    "order_chain_id TEXT, "
    "version INTEGER, "
    "instrument TEXT, "
    "side TEXT, "
    "order_type TEXT, "
    "status TEXT, "
    "final_status INTEGER, "
    "quantity REAL, "
    "limit_price REAL, "
    "average_price REAL, "
    "filled_quantity REAL, "
    "tif TEXT, "
    "issue_time TEXT, "
    "transaction_time TEXT, "
    "raw_json TEXT, "
    "UNIQUE(order_id, version))";

constexpr const char* kInsert =
    "INSERT OR REPLACE INTO orders (account_id, order_id, order_chain_id, version, instrument, side, order_type, "
    "status, final_status, quantity, limit_price, average_price, filled_quantity, tif, issue_time, "
    "transaction_time, raw_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)";

// UNIQUE(order_id, version) never holds two NULL versions equal, so an order without a version
// would gain a row on every update. Such an order is kept as one row, updated in place; files
// written before that are collapsed to each order's newest row when opened, and the index keeps
// them that way.
constexpr const char* kCollapseUnversioned =
    "DELETE FROM orders WHERE version IS NULL AND order_id IS NOT NULL AND id NOT IN "
    "(SELECT MAX(id) FROM orders WHERE version IS NULL AND order_id IS NOT NULL GROUP BY order_id)";
constexpr const char* kOneRowPerUnversionedOrder =
    "CREATE UNIQUE INDEX IF NOT EXISTS orders_unversioned ON orders(order_id) WHERE version IS NULL";
constexpr const char* kUpdateUnversioned =
    "UPDATE orders SET logged_at = datetime('now'), account_id = ?1, order_chain_id = ?3, instrument = ?5, "
    "side = ?6, order_type = ?7, status = ?8, final_status = ?9, quantity = ?10, limit_price = ?11, "
    "average_price = ?12, filled_quantity = ?13, tif = ?14, issue_time = ?15, transaction_time = ?16, "
    "raw_json = ?17 WHERE order_id = ?2 AND version IS NULL AND ?4 IS NULL";

using Log = std::function<void(std::string_view)>;

struct OrdersDb {
    std::optional<SQLite::Database> db;
    std::optional<SQLite::Statement> insert;
    std::optional<SQLite::Statement> update_unversioned;
};

// Folder, connection, journal mode and table; the error text of the first step that failed.
std::optional<std::string> open_db(const fs::path& path, std::chrono::milliseconds busy_timeout, OrdersDb& out) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return "Failed to create DB directory: " + ec.message();
    try {
        out.db.emplace(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                       static_cast<int>(busy_timeout.count()));
    } catch (const std::exception& e) {
        return std::string("Failed to open orders DB: ") + e.what();
    }
    try {
        out.db->exec("PRAGMA journal_mode=WAL;");
    } catch (const std::exception& e) {
        return std::string("Failed to set WAL mode: ") + e.what();
    }
    try {
        out.db->exec(kCreateTable);
    } catch (const std::exception& e) {
        return std::string("Failed to create orders table: ") + e.what();
    }
    return std::nullopt;
}

template <class T>
void bind_optional(SQLite::Statement& s, int index, const std::optional<T>& value) {
    if (value) {
        s.bind(index, *value);
    } else {
        s.bind(index);
    }
}

// The column holds the page's word.
template <class Code>
void bind_optional(SQLite::Statement& s, int index, const std::optional<Coded<Code>>& value) {
    if (value) {
        s.bind(index, std::string(page_word(*value)));
    } else {
        s.bind(index);
    }
}

void bind_order(SQLite::Statement& s, const std::string& account_id, const Order& o) {
    s.bind(1, account_id);
    bind_optional(s, 2, o.orderId);
    bind_optional(s, 3, o.orderChainId);
    bind_optional(s, 4, o.version);
    bind_optional(s, 5, o.instrument);
    bind_optional(s, 6, o.side);
    bind_optional(s, 7, o.type);
    bind_optional(s, 8, o.status);
    bind_optional(s, 9, o.finalStatus ? std::optional<int32_t>(*o.finalStatus ? 1 : 0) : std::nullopt);
    bind_optional(s, 10, o.quantity);
    bind_optional(s, 11, o.limitPrice);
    bind_optional(s, 12, o.averagePrice);
    bind_optional(s, 13, o.filledQuantity);
    bind_optional(s, 14, o.tif);
    bind_optional(s, 15, o.issueTime);
    bind_optional(s, 16, o.transactionTime);
    s.bind(17, to_json_text(o));
}

// Once per file: duplicates of unversioned orders collapsed, then the index that prevents new
// ones. Until that has worked (another process may hold the lock), orders are still stored and
// updates reach every duplicate, so a failure only costs the tidy-up.
void collapse_unversioned(OrdersDb& store, const Log& log) {
    try {
        SQLite::Statement index(*store.db,
                                "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'orders_unversioned'");
        if (index.executeStep() && index.getColumn(0).getInt() > 0) return;
        SQLite::Transaction collapse(*store.db);
        store.db->exec(kCollapseUnversioned);
        store.db->exec(kOneRowPerUnversionedOrder);
        collapse.commit();
    } catch (const std::exception& e) {
        log(std::string("[order-logger] could not collapse duplicate orders: ") + e.what());
    }
}

// Binds the order to `s` and runs it; the number of rows it changed.
int run_with(SQLite::Statement& s, const std::string& account_id, const Order& order) {
    s.tryReset();
    s.clearBindings();
    bind_order(s, account_id, order);
    int changed = s.exec();
    s.tryReset();
    return changed;
}

// Each order is its own commit; the first failure drops the rest of the batch.
void store_batch(OrdersDb& store, const log_event::Orders& batch, const Log& log) {
    try {
        if (!store.insert) store.insert.emplace(*store.db, kInsert);
        if (!store.update_unversioned) store.update_unversioned.emplace(*store.db, kUpdateUnversioned);
        for (const Order& order : batch.orders) {
            const bool in_place = !order.version && order.orderId;
            if (in_place && run_with(*store.update_unversioned, batch.account_id, order) > 0) continue;
            run_with(*store.insert, batch.account_id, order);
        }
    } catch (const std::exception& e) {
        if (store.insert) store.insert->tryReset();
        if (store.update_unversioned) store.update_unversioned->tryReset();
        log(std::string("[order-logger] insert error: ") + e.what());
    }
}

void run(Receiver<LogEvent> receiver, fs::path path, OrderLoggerOptions options, std::promise<void> done) {
    pthread_setname_np(pthread_self(), "order-logger");
    {
        OrdersDb store;
        if (auto error = open_db(path, options.busy_timeout, store)) {
            options.log("[order-logger] thread error: " + *error);
        } else {
            options.log("[order-logger] started, db=" + path.string());
            collapse_unversioned(store, options.log);
            for (;;) {
                std::optional<LogEvent> event = receiver.recv();
                auto* batch = event ? std::get_if<log_event::Orders>(&*event) : nullptr;
                if (!batch) {
                    options.log("[order-logger] shutting down");
                    break;
                }
                store_batch(store, *batch, options.log);
            }
        }
        receiver.close();
    }  // the statement and the connection close here
    done.set_value();
}

}  // namespace

Result<fs::path> orders_db_path() {
    auto config = default_config_path();
    if (!config) return config.error();
    return config->replace_filename("orders.db");
}

Result<OrderLogger> OrderLogger::start(const fs::path& db_path, OrderLoggerOptions options) {
    auto [sender, receiver] = Channel<LogEvent>::make();
    std::promise<void> done;
    std::shared_future<void> stopped = done.get_future().share();
    try {
        std::thread(run, std::move(receiver), db_path, std::move(options), std::move(done)).detach();
    } catch (const std::system_error& e) {
        return Error::io("Failed to spawn order-logger thread: " + e.code().message());
    }
    return OrderLogger(std::move(sender), std::move(stopped));
}

void OrderLogger::log_orders(const std::string& account_id, const std::vector<Order>& orders) {
    if (orders.empty()) return;
    sender_.send(log_event::Orders{account_id, orders});
}

void OrderLogger::shutdown() { sender_.send(log_event::Shutdown{}); }

}  // namespace tallyvox::gui
