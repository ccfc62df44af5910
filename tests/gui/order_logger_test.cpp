#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include <SQLiteCpp/SQLiteCpp.h>

#include "gui/order_logger.hpp"

namespace tallyvox::gui {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// The lines the logger wrote, and the name of the thread that wrote them.
struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::string thread_name;
    std::function<void(const std::string&)> on_line;

    OrderLoggerOptions options(std::chrono::milliseconds busy_timeout = std::chrono::milliseconds(5000)) {
        OrderLoggerOptions o;
        o.busy_timeout = busy_timeout;
        o.log = [this](std::string_view line) {
            char name[32] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            std::function<void(const std::string&)> hook;
            {
                std::lock_guard lock(mutex);
                lines.emplace_back(line);
                thread_name = name;
                hook = on_line;
            }
            if (hook) hook(std::string(line));
        };
        return o;
    }
};

Order order(const char* id, std::optional<int64_t> version, OrderStatus status = OrderStatus::Working) {
    Order o;
    o.orderId = id;
    o.version = version;
    o.status = status;
    return o;
}

// Each column as "type:value", NULL as "null".
std::vector<std::vector<std::string>> rows(const fs::path& db, const char* columns = "*") {
    SQLite::Database d(db.string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(d, std::string("SELECT ") + columns + " FROM orders ORDER BY id");
    std::vector<std::vector<std::string>> out;
    while (q.executeStep()) {
        std::vector<std::string> row;
        for (int i = 0; i < q.getColumnCount(); ++i) {
            SQLite::Column c = q.getColumn(i);
            if (c.isNull()) row.push_back("null");
            else if (c.isInteger()) row.push_back("int:" + std::to_string(c.getInt64()));
            else if (c.isFloat()) row.push_back("real:" + std::to_string(c.getDouble()));
            else row.push_back("text:" + c.getString());
        }
        out.push_back(std::move(row));
    }
    return out;
}

class OrderLoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tallyvox-orders.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        db = dir / "orders.db";
    }
    void TearDown() override { fs::remove_all(dir); }

    OrderLogger start(const fs::path& path, OrderLoggerOptions options) {
        auto logger = OrderLogger::start(path, std::move(options));
        EXPECT_TRUE(logger.ok());
        return std::move(logger).value();
    }
    // Runs a logger that only creates the database.
    void create_db() {
        Lines quiet;
        OrderLogger logger = start(db, quiet.options());
        logger.shutdown();
        logger.stopped().wait();
    }

    fs::path dir;
    fs::path db;
};

TEST_F(OrderLoggerTest, CreatesFolderAndTableInWalModeOnItsOwnThread) {
    Lines lines;
    fs::path path = dir / "a" / "b" / "orders.db";
    OrderLogger logger = start(path, lines.options());
    logger.shutdown();
    logger.stopped().wait();

    EXPECT_THAT(lines.lines, ElementsAre("[order-logger] started, db=" + path.string(), "[order-logger] shutting down"));
    EXPECT_EQ(lines.thread_name, "order-logger");

    SQLite::Database d(path.string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(d.execAndGet("PRAGMA journal_mode").getString(), "wal");
    SQLite::Statement info(d, "PRAGMA table_info(orders)");
    std::vector<std::string> columns;
    while (info.executeStep()) columns.push_back(info.getColumn(1).getString() + " " + info.getColumn(2).getString());
    EXPECT_THAT(columns,
                ElementsAre("id INTEGER", "logged_at TEXT", "account_id TEXT", "order_id TEXT", "order_chain_id TEXT",
                            "version INTEGER", "instrument TEXT", "side TEXT", "order_type TEXT", "status TEXT",
                            "final_status INTEGER", "quantity REAL", "limit_price REAL", "average_price REAL",
                            "filled_quantity REAL", "tif TEXT", "issue_time TEXT", "transaction_time TEXT",
                            "raw_json TEXT"));
}

TEST_F(OrderLoggerTest, StoresEachMemberInItsColumn) {
    Order full;
    full.orderId = "101";
    full.orderChainId = "55";
    full.version = 3;
    full.instrument = "AAPL";
    full.side = Side::Buy;
    full.type = OrderType::Limit;
    full.status = OrderStatus::Completed;
    full.finalStatus = true;
    full.quantity = 100;
    full.limitPrice = 187.5;
    full.averagePrice = 187.25;
    full.filledQuantity = 100;
    full.tif = TimeInForce::Day;
    full.issueTime = "2026-01-02T14:30:00Z";
    full.transactionTime = "2026-01-02T14:30:01Z";
    full.remainingQuantity = 0;
    full.timeInForce = TimeInForce::Day;
    Order open = order("102", 1);
    open.finalStatus = false;
    Order bare;  // every member absent

    Lines lines;
    OrderLogger logger = start(db, lines.options());
    logger.log_orders("ACC1", {full, open, bare});
    logger.shutdown();
    logger.stopped().wait();

    auto stored = rows(db, "account_id, order_id, order_chain_id, version, instrument, side, order_type, status, "
                           "final_status, quantity, limit_price, average_price, filled_quantity, tif, issue_time, "
                           "transaction_time, raw_json");
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_THAT(stored[0], ElementsAre("text:ACC1", "text:101", "text:55", "int:3", "text:AAPL", "text:BUY",
                                       "text:LIMIT", "text:COMPLETED", "int:1", "real:100.000000", "real:187.500000",
                                       "real:187.250000", "real:100.000000", "text:DAY", "text:2026-01-02T14:30:00Z",
                                       "text:2026-01-02T14:30:01Z", "text:" + to_json_text(full)));
    EXPECT_EQ(stored[1][8], "int:0");
    std::vector<std::string> nulls(15, "null");
    EXPECT_EQ(std::vector<std::string>(stored[2].begin() + 1, stored[2].end() - 1), nulls);
    EXPECT_EQ(stored[2].back(), "text:" + to_json_text(bare));

    SQLite::Database d(db.string(), SQLite::OPEN_READONLY);
    EXPECT_THAT(d.execAndGet("SELECT logged_at FROM orders LIMIT 1").getString(),
                ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
}

TEST_F(OrderLoggerTest, ReplacesByOrderIdAndVersion) {
    Lines lines;
    OrderLogger logger = start(db, lines.options());
    logger.log_orders("ACC1", {order("1", 1, OrderStatus::Working)});
    logger.log_orders("ACC1", {});
    logger.log_orders("ACC1", {order("1", 1, OrderStatus::Canceled)});      // same version: replaces
    logger.log_orders("ACC1", {order("1", 2, OrderStatus::Completed)});     // higher version: new row
    logger.log_orders("ACC1", {order("2", std::nullopt), order("3", std::nullopt)});  // no version: one row each
    logger.log_orders("ACC2", {order("2", std::nullopt, OrderStatus::Completed)});  // ... updated in place
    logger.shutdown();
    logger.stopped().wait();

    EXPECT_EQ(rows(db, "id, account_id, order_id, version, status"),
              (std::vector<std::vector<std::string>>{{"int:2", "text:ACC1", "text:1", "int:1", "text:CANCELED"},
                                                     {"int:3", "text:ACC1", "text:1", "int:2", "text:COMPLETED"},
                                                     {"int:4", "text:ACC2", "text:2", "null", "text:COMPLETED"},
                                                     {"int:5", "text:ACC1", "text:3", "null", "text:WORKING"}}));
}

// A file written before unversioned orders were kept as one row: it opens as before, each such
// order's duplicates collapse to its newest row, versioned rows and rows without an order id stay
// as they are, and later updates change that one row.
TEST_F(OrderLoggerTest, OpensAnOldFileWithDuplicateUnversionedRows) {
    {
        SQLite::Database d(db.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        d.exec("PRAGMA journal_mode=WAL;");
        d.exec("CREATE TABLE IF NOT EXISTS orders (id INTEGER PRIMARY KEY AUTOINCREMENT, "
               "logged_at TEXT NOT NULL DEFAULT (datetime('now')), account_id TEXT, order_id TEXT, "
               "order_chain_id TEXT, version INTEGER, instrument TEXT, side TEXT, order_type TEXT, status TEXT, "
               "final_status INTEGER, quantity REAL, limit_price REAL, average_price REAL, filled_quantity REAL, "
               "tif TEXT, issue_time TEXT, transaction_time TEXT, raw_json TEXT, UNIQUE(order_id, version))");
        const char* inserts[] = {
            "('A', 'U1', NULL, 'WORKING')",   "('A', 'V1', 1, 'WORKING')",    "('A', 'U1', NULL, 'FILLED')",
            "('A', 'U2', NULL, 'WORKING')",   "('A', NULL, NULL, 'WORKING')", "('A', 'V1', 2, 'COMPLETED')",
            "('A', NULL, NULL, 'REJECTED')", "('A', 'U1', NULL, 'COMPLETED')",
        };
        for (const char* values : inserts) {
            d.exec(std::string("INSERT INTO orders (account_id, order_id, version, status) VALUES ") + values);
        }
    }
    Lines lines;
    OrderLogger logger = start(db, lines.options());
    logger.log_orders("A", {order("U2", std::nullopt, OrderStatus::Canceled)});
    logger.shutdown();
    logger.stopped().wait();
    EXPECT_THAT(lines.lines, ElementsAre("[order-logger] started, db=" + db.string(), "[order-logger] shutting down"));

    EXPECT_EQ(rows(db, "id, order_id, version, status"),
              (std::vector<std::vector<std::string>>{{"int:2", "text:V1", "int:1", "text:WORKING"},
                                                     {"int:4", "text:U2", "null", "text:CANCELED"},
                                                     {"int:5", "null", "null", "text:WORKING"},
                                                     {"int:6", "text:V1", "int:2", "text:COMPLETED"},
                                                     {"int:7", "null", "null", "text:REJECTED"},
                                                     {"int:8", "text:U1", "null", "text:COMPLETED"}}));
    SQLite::Database d(db.string(), SQLite::OPEN_READONLY);
    SQLite::Statement info(d, "PRAGMA table_info(orders)");
    int columns = 0;
    while (info.executeStep()) ++columns;
    EXPECT_EQ(columns, 19);
}

TEST_F(OrderLoggerTest, NothingReachesTheDatabaseAfterShutdown) {
    Lines lines;
    OrderLogger logger = start(db, lines.options());
    logger.log_orders("ACC1", {order("1", 1)});
    logger.shutdown();
    logger.log_orders("ACC1", {order("2", 1)});
    logger.stopped().wait();
    logger.log_orders("ACC1", {order("3", 1)});

    EXPECT_EQ(rows(db, "order_id"), (std::vector<std::vector<std::string>>{{"text:1"}}));
    EXPECT_EQ(lines.lines.back(), "[order-logger] shutting down");
}

TEST_F(OrderLoggerTest, DroppingTheLastLoggerEndsTheThread) {
    Lines lines;
    std::shared_future<void> stopped;
    {
        OrderLogger logger = start(db, lines.options());
        stopped = logger.stopped();
        logger.log_orders("ACC1", {order("1", 1)});
    }
    stopped.wait();
    EXPECT_EQ(rows(db, "order_id"), (std::vector<std::vector<std::string>>{{"text:1"}}));
    EXPECT_EQ(lines.lines.back(), "[order-logger] shutting down");
}

struct SetupFailure {
    const char* name;
    std::function<fs::path(const fs::path& dir)> make;
    const char* line;
};

class OrderLoggerSetupFailure : public OrderLoggerTest, public ::testing::WithParamInterface<SetupFailure> {};

TEST_P(OrderLoggerSetupFailure, PrintsOneLineAndDropsLaterOrders) {
    fs::path path = GetParam().make(dir);
    Lines lines;
    OrderLogger logger = start(path, lines.options());
    logger.stopped().wait();
    logger.log_orders("ACC1", {order("1", 1)});
    logger.shutdown();
    ASSERT_EQ(lines.lines.size(), 1u);
    EXPECT_THAT(lines.lines[0], ::testing::StartsWith(GetParam().line));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OrderLoggerSetupFailure,
    ::testing::Values(
        SetupFailure{"FolderUnderAFile",
                     [](const fs::path& dir) {
                         std::ofstream(dir / "plain") << "x";
                         return dir / "plain" / "sub" / "orders.db";
                     },
                     "[order-logger] thread error: Failed to create DB directory: Not a directory"},
        SetupFailure{"PathIsAFolder",
                     [](const fs::path& dir) {
                         fs::create_directory(dir / "orders.db");
                         return dir / "orders.db";
                     },
                     "[order-logger] thread error: Failed to open orders DB: "},
        SetupFailure{"NotADatabase",
                     [](const fs::path& dir) {
                         std::ofstream(dir / "orders.db") << std::string(4096, 'x');
                         return dir / "orders.db";
                     },
                     "[order-logger] thread error: Failed to set WAL mode: file is not a database"}),
    [](const auto& info) { return std::string(info.param.name); });

// Another process that holds the database's write lock until told to let go.
class WriteLockHolder {
public:
    explicit WriteLockHolder(const fs::path& db) {
        int ready[2], release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            int status = 1;
            try {
                SQLite::Database d(db.string(), SQLite::OPEN_READWRITE);
                d.exec("BEGIN IMMEDIATE");
                char c = 'L';
                if (::write(ready[1], &c, 1) == 1 && ::read(release[0], &c, 1) >= 0) {
                    d.exec("COMMIT");
                    status = 0;
                }
            } catch (...) {
            }
            ::_exit(status);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_fd_ = release[1];
        char c = 0;
        held_ = ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
    }
    ~WriteLockHolder() { release(); }
    bool held() const { return held_; }
    void release() {
        if (pid_ <= 0) return;
        ::close(release_fd_);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int release_fd_ = -1;
    bool held_ = false;
};

TEST_F(OrderLoggerTest, LockHeldPastTheBusyTimeoutDropsTheBatchAndTheThreadGoesOn) {
    create_db();
    WriteLockHolder holder(db);
    ASSERT_TRUE(holder.held());

    Lines lines;
    // Let go of the lock as soon as the first insert has failed, before the next batch runs.
    lines.on_line = [&](const std::string& line) {
        if (line.find("insert error") != std::string::npos) holder.release();
    };
    OrderLogger logger = start(db, lines.options(std::chrono::milliseconds(50)));
    logger.log_orders("ACC1", {order("1", 1), order("2", 1)});
    logger.log_orders("ACC1", {order("3", 1)});
    logger.shutdown();
    logger.stopped().wait();

    EXPECT_THAT(lines.lines, ElementsAre("[order-logger] started, db=" + db.string(),
                                         "[order-logger] insert error: database is locked",
                                         "[order-logger] shutting down"));
    EXPECT_EQ(rows(db, "order_id"), (std::vector<std::vector<std::string>>{{"text:3"}}));
}

TEST_F(OrderLoggerTest, LockReleasedWithinTheBusyTimeoutIsWaitedFor) {
    create_db();
    WriteLockHolder holder(db);
    ASSERT_TRUE(holder.held());

    Lines lines;
    OrderLogger logger = start(db, lines.options(std::chrono::minutes(2)));
    logger.log_orders("ACC1", {order("1", 1)});
    holder.release();
    logger.shutdown();
    logger.stopped().wait();

    EXPECT_EQ(rows(db, "order_id"), (std::vector<std::vector<std::string>>{{"text:1"}}));
    EXPECT_EQ(lines.lines.size(), 2u);
}

TEST(OrderDbPath, LiesBesideTheConfigFile) {
    const char* old = std::getenv("HOME");
    std::string saved = old ? old : "";
    ::setenv("HOME", "/home/ann", 1);
    auto path = orders_db_path();
    old ? ::setenv("HOME", saved.c_str(), 1) : ::unsetenv("HOME");
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(path->string(), "/home/ann/.config/tallyvox/orders.db");
}

}  // namespace
}  // namespace tallyvox::gui
