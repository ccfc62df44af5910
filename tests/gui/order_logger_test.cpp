/*
 * Runs the order log against real SQLite files and reads back what it stored and what it told the
 * page. A test gives orders to log_orders, calls shutdown and waits on stopped() before it opens
 * the file, because the rows are written on the logger's own thread. Lines collects the callbacks
 * made on that thread and lets a test wait for one. The failure tests break the file's
 * surroundings, wait for the warning, mend them and check that the waiting orders were written.
 * The queue behind the logger is also tested by itself, without a thread or a file.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>

#include <SQLiteCpp/SQLiteCpp.h>

#include "gui/order_log_queue.hpp"
#include "gui/order_logger.hpp"

namespace tallyvox::gui {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// The lines the logger wrote, and the name of the thread that wrote them.
struct Lines {
    // Guards the members below, which the logger's thread fills while the test waits. After
    // stopped() has been waited for, the tests read them without the lock.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    std::string thread_name;
    std::function<void(const std::string&)> on_line;
    // What the page was told, in order ("" for "writing again"), and the rows of each batch.
    std::vector<std::string> health;
    std::vector<std::string> notices;
    std::vector<size_t> written;

    // The callbacks hold a pointer to this object, so it must outlive the logger's thread. The
    // tests declare their Lines before the logger and wait for stopped() before they end.
    OrderLoggerOptions options(std::chrono::milliseconds busy_timeout = std::chrono::milliseconds(5000)) {
        OrderLoggerOptions o;
        o.busy_timeout = busy_timeout;
        // A few milliseconds between tries, so the tests that make writing fail do not have to sit
        // through long pauses.
        o.retry_waits = {std::chrono::milliseconds(1), std::chrono::milliseconds(2), std::chrono::milliseconds(5)};
        // No warning means the log writes again. It is kept as "" so that back() tells at a glance
        // whether the last word was a warning.
        o.on_health = [this](const std::optional<std::string>& warning) { note(health, warning.value_or("")); };
        o.on_notice = [this](const std::string& notice) { note(notices, notice); };
        o.on_written = [this](size_t rows) { note(written, rows); };
        o.log = [this](std::string_view line) {
            // Linux thread names take at most 16 bytes with the closing zero, and a smaller buffer
            // would make the call fail.
            char name[32] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            std::function<void(const std::string&)> hook;
            {
                std::lock_guard lock(mutex);
                lines.emplace_back(line);
                thread_name = name;
                // Copied under the lock but called after it is released, so a hook may use this
                // object's locking methods without blocking itself.
                hook = on_line;
            }
            if (hook) hook(std::string(line));
            changed.notify_all();
        };
        return o;
    }
    // Adds one entry under the lock and lets go before notifying, so a waiting test can take the
    // lock as soon as it wakes.
    template <class T, class V>
    void note(std::vector<T>& list, V value) {
        {
            std::lock_guard lock(mutex);
            list.push_back(std::move(value));
        }
        changed.notify_all();
    }
    // Waits (up to a generous deadline) until `ready` holds for what was recorded.
    bool wait_until(const std::function<bool()>& ready) {
        std::unique_lock lock(mutex);
        // The condition runs with the mutex held, so it may read the lists directly but must not
        // lock again. False means 30 seconds passed without it holding.
        return changed.wait_for(lock, std::chrono::seconds(30), ready);
    }
    // Takes no lock, because it is called from inside wait_until's condition, where the mutex is
    // already held and a second lock would hang. Elsewhere it is called once the logger has
    // stopped.
    size_t rows_written() {
        size_t n = 0;
        for (size_t w : written) n += w;
        return n;
    }
};

// An order with just an id, a version and a status. Passing std::nullopt makes an unversioned
// order, which the log stores under different rules.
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
            // The type is kept beside the value so that a 0 cannot pass for a NULL or a number for
            // a text. Reals are printed with six decimals: 187.5 becomes "real:187.500000".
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
        // mkdtemp writes the chosen name over the X's in place, so it needs the string's own
        // buffer, and the folder's name is read from pattern afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        db = dir / "orders.db";
    }
    void TearDown() override { fs::remove_all(dir); }

    OrderLogger start(const fs::path& path, OrderLoggerOptions options) {
        auto logger = OrderLogger::start(path, std::move(options));
        // Starting succeeds even when the database cannot be opened. That failure is reported
        // later through the callbacks, so the tests with unusable paths start their logger here as
        // well.
        EXPECT_TRUE(logger.ok());
        return std::move(logger).value();
    }
    // Runs a logger that only creates the database.
    void create_db() {
        Lines quiet;
        OrderLogger logger = start(db, quiet.options());
        logger.shutdown();
        // Waiting for the thread to end means that no connection of this logger is still open when
        // a test goes on to lock the file.
        logger.stopped().wait();
    }

    fs::path dir;
    fs::path db;
};

TEST_F(OrderLoggerTest, CreatesFolderAndTableInWalModeOnItsOwnThread) {
    Lines lines;
    fs::path path = dir / "a" / "b" / "orders.db";
    OrderLogger logger = start(path, lines.options());
    // Shut down at once without any orders: the folders, the file and the table must come from
    // starting, not from the first write.
    logger.shutdown();
    logger.stopped().wait();

    EXPECT_THAT(lines.lines, ElementsAre("[order-logger] started, db=" + path.string(), "[order-logger] shutting down"));
    EXPECT_EQ(lines.thread_name, "order-logger");
    // The trading record is the user's alone.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mode also carries the file type, so it is masked down to the permission bits: read and
    // write for the owner and nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const fs::path& folder : {dir / "a", dir / "a" / "b"}) {
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }

    SQLite::Database d(path.string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(d.execAndGet("PRAGMA journal_mode").getString(), "wal");
    // Each row of table_info describes one column of the table, with its name in field 1 and its
    // declared type in field 2.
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

// Stores one order with everything set, one with little set and one with nothing set, to tell a
// stored value, a stored false and an absent member apart.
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
    // These two are not among the columns read below. The whole order is checked through raw_json,
    // which must equal its JSON text.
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
    // Field 8 is final_status. A false is stored as 0 and not as NULL, so "not final" stays
    // different from "not said".
    EXPECT_EQ(stored[1][8], "int:0");
    // Of the 17 columns read, the first is the account and the last is raw_json; the 15 between
    // come from the order's members and must all be NULL for an empty order.
    std::vector<std::string> nulls(15, "null");
    EXPECT_EQ(std::vector<std::string>(stored[2].begin() + 1, stored[2].end() - 1), nulls);
    EXPECT_EQ(stored[2].back(), "text:" + to_json_text(bare));

    SQLite::Database d(db.string(), SQLite::OPEN_READONLY);
    EXPECT_THAT(d.execAndGet("SELECT logged_at FROM orders LIMIT 1").getString(),
                ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
}

// A row stands for one order id and version, or for one order id when there is no version. The
// account is not part of that key, so ACC2's update of order 2 takes over the row ACC1 wrote.
// Seven orders given in this way leave four rows.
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

    // Which row ids they get depends on how the updates were gathered into batches.
    auto stored = rows(db, "account_id, order_id, version, status");
    // Sorted by order id and version together, which no two rows share, so the comparison does not
    // depend on the row ids.
    std::sort(stored.begin(), stored.end(), [](const auto& a, const auto& b) { return a[1] + a[2] < b[1] + b[2]; });
    EXPECT_EQ(stored, (std::vector<std::vector<std::string>>{{"text:ACC1", "text:1", "int:1", "text:CANCELED"},
                                                             {"text:ACC1", "text:1", "int:2", "text:COMPLETED"},
                                                             {"text:ACC2", "text:2", "null", "text:COMPLETED"},
                                                             {"text:ACC1", "text:3", "null", "text:WORKING"}}));
}

// A file written before unversioned orders were kept as one row: it opens as before, each such
// order's duplicates collapse to its newest row, versioned rows and rows without an order id stay
// as they are, and later updates change that one row.
TEST_F(OrderLoggerTest, OpensAnOldFileWithDuplicateUnversionedRows) {
    {
        SQLite::Database d(db.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        d.exec("PRAGMA journal_mode=WAL;");
        // UNIQUE(order_id, version) does not stop unversioned duplicates, because SQLite treats
        // NULLs as different from one another. That is how the rows below can exist in a file with
        // this table.
        d.exec("CREATE TABLE IF NOT EXISTS orders (id INTEGER PRIMARY KEY AUTOINCREMENT, "
               "logged_at TEXT NOT NULL DEFAULT (datetime('now')), account_id TEXT, order_id TEXT, "
               "order_chain_id TEXT, version INTEGER, instrument TEXT, side TEXT, order_type TEXT, status TEXT, "
               "final_status INTEGER, quantity REAL, limit_price REAL, average_price REAL, filled_quantity REAL, "
               "tif TEXT, issue_time TEXT, transaction_time TEXT, raw_json TEXT, UNIQUE(order_id, version))");
        // The rows get ids 1 to 8 in this order. U1 has no version and sits at 1, 3 and 8, so only
        // 8 stays. V1 keeps 2 and 6, as they are separate versions. The rows without an order id,
        // 5 and 7, name no order and cannot be duplicates.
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
    // U2 already has row 4, so this update must change that row and leave its id alone.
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
    // The same 19 columns as before: collapsing the duplicates changes rows and not the shape of
    // the table.
    EXPECT_EQ(columns, 19);
}

// Shutdown draws the line: order 1 was given before it and is still written, while order 2 comes
// just after it and order 3 once the thread has ended, and both are dropped.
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
    // Declared outside the block because the logger is gone by the time it is waited on. A
    // shared_future keeps its result available without the logger.
    std::shared_future<void> stopped;
    {
        OrderLogger logger = start(db, lines.options());
        stopped = logger.stopped();
        // Given just before the logger is destroyed, and still written: dropping the last logger
        // ends the thread in the same orderly way as shutdown().
        logger.log_orders("ACC1", {order("1", 1)});
    }
    stopped.wait();
    EXPECT_EQ(rows(db, "order_id"), (std::vector<std::vector<std::string>>{{"text:1"}}));
    EXPECT_EQ(lines.lines.back(), "[order-logger] shutting down");
}

// A file that cannot be opened is tried again with the waits, the page hears why, and the
// updates given meanwhile are written once it opens.
struct OpenFailure {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    // Makes the path unusable and returns it. mend then clears the obstacle while the logger is
    // running, and the logger is not told; it has to find out by trying again.
    std::function<fs::path(const fs::path& dir)> make;
    std::function<void(const fs::path& dir)> mend;
    const char* line;
};

class OrderLoggerOpenFailure : public OrderLoggerTest, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(OrderLoggerOpenFailure, IsToldAndTriedAgainUntilItOpens) {
    fs::path path = GetParam().make(dir);
    Lines lines;
    OrderLogger logger = start(path, lines.options());
    // Given while the file cannot be opened, so the order has to wait in memory until the path is
    // mended.
    logger.log_orders("ACC1", {order("1", 1)});
    // Tried again until the page has heard of the update waiting.
    ASSERT_TRUE(lines.wait_until([&] {
        return !lines.health.empty() && lines.health.back().ends_with("; 1 update waiting");
    }));
    GetParam().mend(dir);
    // The wait ends when the row is in the database, which shows that the logger recovered without
    // being started again.
    ASSERT_TRUE(lines.wait_until([&] { return lines.rows_written() == 1; }));
    logger.shutdown();
    logger.stopped().wait();

    EXPECT_THAT(lines.lines[0], ::testing::StartsWith(GetParam().line));
    EXPECT_THAT(lines.health[0], ::testing::StartsWith("Order log is not being written: cannot "));
    EXPECT_EQ(lines.health.back(), "");  // the warning goes once the log writes
    EXPECT_EQ(rows(path, "order_id"), (std::vector<std::vector<std::string>>{{"text:1"}}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OrderLoggerOpenFailure,
    ::testing::Values(
        OpenFailure{"FolderUnderAFile",
                    [](const fs::path& dir) {
                        // A plain file stands where a folder is needed, so neither the folder
                        // below it nor the database can be created.
                        std::ofstream(dir / "plain") << "x";
                        return dir / "plain" / "sub" / "orders.db";
                    },
                    [](const fs::path& dir) {
                        fs::remove(dir / "plain");
                        fs::create_directories(dir / "plain" / "sub");
                    },
                    "[order-logger] cannot open "},
        OpenFailure{"PathIsAFolder",
                    [](const fs::path& dir) {
                        // SQLite cannot open a folder as a database, although the path exists and
                        // its parent is writable.
                        fs::create_directory(dir / "orders.db");
                        return dir / "orders.db";
                    },
                    [](const fs::path& dir) { fs::remove(dir / "orders.db"); }, "[order-logger] cannot open "}),
    [](const auto& info) { return std::string(info.param.name); });

// A damaged file is moved aside with the time in its name, and a new one takes the orders.
TEST_F(OrderLoggerTest, ADamagedFileIsMovedAsideAndANewOneStarted) {
    struct Case {
        const char* name;
        std::function<void()> damage;
    };
    // The first file is not SQLite at all and is found out on opening. The second opens normally
    // and is found out only by checking its contents.
    const Case cases[] = {
        {"not a database", [&] { std::ofstream(db) << std::string(4096, 'x'); }},
        {"fails its check",
         [&] {
             {
                 SQLite::Database d(db.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
                 d.exec("CREATE TABLE filler (t TEXT)");
                 // Each row holds a number padded to 500 digits, so 200 rows fill about 100,000
                 // bytes, well beyond the part that is overwritten below.
                 for (int i = 0; i < 200; ++i) d.exec("INSERT INTO filler VALUES (printf('%.500d', " + std::to_string(i) + "))");
                 d.exec("CREATE INDEX filler_t ON filler(t)");
             }
             // Pages in the middle overwritten: the header is sound, the tree is not.
             std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
             // Overwrites bytes 12,288 to 28,671. With 4096-byte pages those are pages 4 to 7, so
             // page 1 with the file's header stays as it was.
             f.seekp(4096 * 3);
             f << std::string(4096 * 4, '\xA5');
         }},
    };
    for (const Case& k : cases) {
        // Every case starts from an empty folder, so the file counted below was moved aside in
        // this case and not in the one before.
        fs::remove_all(dir);
        fs::create_directories(dir);
        k.damage();
        Lines lines;
        OrderLogger logger = start(db, lines.options());
        logger.log_orders("ACC1", {order("1", 1)});
        logger.shutdown();
        logger.stopped().wait();

        // The damaged file must still be there under its new name, since it may hold orders that
        // can be recovered.
        std::vector<std::string> aside;
        for (const auto& e : fs::directory_iterator(dir)) {
            const std::string name = e.path().filename().string();
            if (name.rfind("orders.db.corrupt-", 0) == 0) aside.push_back(name);
        }
        ASSERT_EQ(aside.size(), 1u) << k.name;
        EXPECT_THAT(aside[0], ::testing::MatchesRegex("orders\\.db\\.corrupt-[0-9]{8}T[0-9]{6}Z")) << k.name;
        ASSERT_EQ(lines.notices.size(), 1u) << k.name;
        EXPECT_THAT(lines.notices[0], ::testing::StartsWith("The order log orders.db was damaged (")) << k.name;
        // The notice must name the very file found in the folder, so that a trader who reads it
        // can find the old log.
        EXPECT_THAT(lines.notices[0], ::testing::EndsWith("it was moved to " + aside[0] + " and a new one was started"));
        EXPECT_EQ(rows(db, "order_id"), (std::vector<std::vector<std::string>>{{"text:1"}})) << k.name;
    }
}

// Another process that holds the database's write lock until told to let go.
class WriteLockHolder {
public:
    // Two pipes keep the processes in step. The child sends one byte once it has the lock, then
    // blocks reading the other pipe until release() closes it. The constructor waits for that
    // byte, so the lock is already held when it returns.
    explicit WriteLockHolder(const fs::path& db) {
        int ready[2], release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
        // fork copies only the calling thread, so the tests create the holder before they start
        // the logger whose writes it blocks.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            int status = 1;
            try {
                SQLite::Database d(db.string(), SQLite::OPEN_READWRITE);
                // BEGIN IMMEDIATE takes the write lock straight away; a plain BEGIN would not take
                // it until the first write.
                d.exec("BEGIN IMMEDIATE");
                char c = 'L';
                // The closed pipe makes read return 0, which counts as the signal to let go, so no
                // byte has to be sent.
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
        // If the child ends without getting the lock, its end of the pipe closes and read returns
        // 0, so held_ is false. This works because the parent has already closed its own writing
        // end; with that open, the read would wait forever.
        held_ = ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
    }
    ~WriteLockHolder() { release(); }
    bool held() const { return held_; }
    // Returns once the child has exited, so the lock is certain to be free afterwards. The pid is
    // then cleared, which lets the destructor call this again after a test has done so.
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

TEST_F(OrderLoggerTest, LockHeldPastTheBusyTimeoutKeepsTheBatchAndTriesAgain) {
    create_db();
    WriteLockHolder holder(db);
    ASSERT_TRUE(holder.held());

    Lines lines;
    // A busy timeout of 50 ms makes the write fail while the lock is still held, which is the case
    // under test.
    OrderLogger logger = start(db, lines.options(std::chrono::milliseconds(50)));
    logger.log_orders("ACC1", {order("1", 1), order("2", 1)});
    ASSERT_TRUE(lines.wait_until([&] { return !lines.health.empty(); }));
    // Comes in while the first batch is held back, so the two kept orders and the new one must all
    // be written after the release.
    logger.log_orders("ACC1", {order("3", 1)});
    holder.release();
    ASSERT_TRUE(lines.wait_until([&] { return lines.rows_written() == 3; }));
    logger.shutdown();
    logger.stopped().wait();

    // The failure and the recovery are logged once each, however many tries were made in between.
    EXPECT_THAT(lines.lines, ElementsAre("[order-logger] started, db=" + db.string(),
                                         "[order-logger] write error: database is locked",
                                         "[order-logger] writing again", "[order-logger] shutting down"));
    EXPECT_THAT(lines.health.front(),
                ::testing::MatchesRegex("Order log is not being written: orders\\.db is locked by another program; "
                                        "[23] updates waiting"));
    EXPECT_EQ(lines.health.back(), "");
    EXPECT_EQ(rows(db, "order_id"), (std::vector<std::vector<std::string>>{{"text:1"}, {"text:2"}, {"text:3"}}));
}

// An ORDERS event carries the whole list: what was written already is not written again, and a
// batch is one transaction.
TEST_F(OrderLoggerTest, WritesOnlyWhatChanged) {
    Lines lines;
    OrderLogger logger = start(db, lines.options());
    std::vector<Order> list;
    for (int i = 0; i < 300; ++i) list.push_back(order(std::to_string(i).c_str(), 1));
    logger.log_orders("ACC1", list);
    // Waits until the first list has been written, so that the lists after it are compared with
    // what is stored and not merged with orders still waiting.
    ASSERT_TRUE(lines.wait_until([&] { return lines.rows_written() == 300; }));
    logger.log_orders("ACC1", list);
    list[7].status = OrderStatus::Canceled;  // same version, new content
    list[9].version = 2;                      // a new version
    logger.log_orders("ACC1", list);
    logger.shutdown();
    logger.stopped().wait();

    // 300 rows for the first list, none for the repeat and 2 for the changed orders make 302
    // writes.
    EXPECT_EQ(lines.rows_written(), 302u);
    EXPECT_EQ(lines.written.front(), 300u);  // the first list went in one batch
    SQLite::Database d(db.string(), SQLite::OPEN_READONLY);
    // One row more than the list has orders: order 7 was replaced in its row, while order 9's
    // second version got a row of its own.
    EXPECT_EQ(d.execAndGet("SELECT COUNT(*) FROM orders").getInt(), 301);
    EXPECT_EQ(d.execAndGet("SELECT status FROM orders WHERE order_id = '7'").getString(), "CANCELED");
}

// Test runs are root, for whom permission bits stop nothing: a read-only mount and a small
// tmpfs, in a mount namespace of this test process alone, are what a trader's machine has.
class PrivateMounts {
public:
    static bool available() {
        // A static local, so the process moves into its own mount namespace once however many
        // tests ask. Making every mount private afterwards keeps the tests' mounts from spreading
        // back to the machine. Both calls need administrator rights.
        static const bool ok = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        return ok;
    }
};

TEST_F(OrderLoggerTest, AReadOnlyFolderIsReportedAndWrittenOnceWritable) {
    ASSERT_TRUE(PrivateMounts::available()) << "cannot make a private mount namespace: " << std::strerror(errno);
    fs::path folder = dir / "config";
    fs::create_directories(folder);
    // Binding the folder onto itself makes it a mount of its own, which can be made read-only
    // without touching the rest of the disk. The read-only flag takes a second call, as a first
    // bind ignores it.
    ASSERT_EQ(::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);

    Lines lines;
    OrderLogger logger = start(folder / "orders.db", lines.options());
    logger.log_orders("ACC1", {order("1", 1), order("2", 1)});
    const std::string warning = "Order log is not being written: cannot create " + (folder / "orders.db").string() +
                                ": Read-only file system; 2 updates waiting";
    // Waits for the whole text, which names the path, the system's reason and the two orders
    // waiting.
    ASSERT_TRUE(lines.wait_until([&] { return !lines.health.empty() && lines.health.back() == warning; }));
    // Remounted without the read-only flag while the logger is running; it must notice at one of
    // its next tries.
    ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND, nullptr), 0);
    ASSERT_TRUE(lines.wait_until([&] { return lines.rows_written() == 2; }));
    logger.shutdown();
    logger.stopped().wait();
    ::umount(folder.c_str());
    EXPECT_EQ(lines.health.back(), "");
}

TEST_F(OrderLoggerTest, AFullDiskLosesNothingAndIsReportedUntilThereIsRoom) {
    ASSERT_TRUE(PrivateMounts::available()) << "cannot make a private mount namespace: " << std::strerror(errno);
    fs::path small = dir / "small";
    fs::create_directories(small);
    // A tmpfs of 96 KB is a disk that can really be filled, and one whose size can be changed
    // later.
    ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=96k"), 0) << std::strerror(errno);

    Lines lines;
    OrderLogger logger = start(small / "orders.db", lines.options());
    std::vector<Order> list;
    for (int i = 0; i < 400; ++i) {
        Order o = order(std::to_string(i).c_str(), 1);
        // 400 orders with 400 characters each make 160,000 bytes in this column alone, more than
        // the 98,304 the disk can hold.
        o.instrument = std::string(400, 'A' + i % 26);
        list.push_back(o);
    }
    logger.log_orders("ACC1", list);
    ASSERT_TRUE(lines.wait_until([&] {
        return !lines.health.empty() && lines.health.back().starts_with("Order log is not being written: disk full") &&
               lines.health.back().ends_with("; 400 updates waiting");
    }));
    // Remounting changes the size in place and keeps the files, so the logger goes on with the
    // same database.
    ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", MS_REMOUNT, "size=8m"), 0) << std::strerror(errno);
    ASSERT_TRUE(lines.wait_until([&] { return lines.rows_written() == 400; }));
    logger.shutdown();
    logger.stopped().wait();
    EXPECT_EQ(lines.health.back(), "");
    EXPECT_EQ(rows(small / "orders.db", "order_id").size(), 400u);
    ::umount2(small.c_str(), MNT_DETACH);
}

TEST(OrderLogQueue, FoldsOlderVersionsOfOneOrderPastItsBoundNeverAnOrder) {
    // The bound of 3 limits how many old versions are kept, not how many orders: an order's newest
    // version is never given up for it.
    OrderLogQueue queue(3);
    queue.add("A", {order("x", 1), order("x", 2)});
    queue.add("A", {order("y", 1)});
    EXPECT_EQ(queue.waiting(), 3u);  // at the bound, nothing folds
    // This would make five entries. Versions 1 and 2 of x are superseded by 3 and fold away, which
    // leaves three. x:3 stands behind y:1 because it came later.
    queue.add("A", {order("x", 3), order("z", std::nullopt)});
    auto taken = queue.take_changed();
    std::vector<std::string> ids;
    // An order without a version prints as 0, hence "z:0" below.
    for (const auto& row : taken) ids.push_back(*row.order.orderId + ":" + std::to_string(row.order.version.value_or(0)));
    EXPECT_EQ(ids, (std::vector<std::string>{"y:1", "x:3", "z:0"}));
    // Taking the changed orders empties the queue; if the write then fails, they must be given
    // back with put_back.
    EXPECT_EQ(queue.waiting(), 0u);
}

TEST(OrderLogQueue, AFailedBatchGoesBackBehindNothingNewer) {
    OrderLogQueue queue(100);
    queue.add("A", {order("x", 1, OrderStatus::Working), order("y", 1)});
    auto batch = queue.take_changed();
    queue.add("A", {order("x", 1, OrderStatus::Canceled)});  // came in while the batch failed
    // The batch still holds x as Working, but Canceled arrived while it was out. Putting the batch
    // back must not bring the older state back over the newer one.
    queue.put_back(std::move(batch));
    auto again = queue.take_changed();
    ASSERT_EQ(again.size(), 2u);
    // y comes first because the returned rows go ahead of what arrived since, which keeps the
    // order in which they were given.
    EXPECT_EQ(*again[0].order.orderId, "y");
    EXPECT_EQ(again[1].order.status, OrderStatus::Canceled);
    // Only now does the queue take these contents as stored. The same two orders given again are
    // then no change, and nothing is left to write.
    queue.mark_written(again);
    queue.add("A", {order("x", 1, OrderStatus::Canceled), order("y", 1)});
    EXPECT_TRUE(queue.take_changed().empty());
}

TEST_F(OrderLoggerTest, LockReleasedWithinTheBusyTimeoutIsWaitedFor) {
    create_db();
    WriteLockHolder holder(db);
    ASSERT_TRUE(holder.held());

    Lines lines;
    // With a timeout of two minutes SQLite itself waits for the lock, so the write succeeds late
    // and never fails.
    OrderLogger logger = start(db, lines.options(std::chrono::minutes(2)));
    logger.log_orders("ACC1", {order("1", 1)});
    holder.release();
    logger.shutdown();
    logger.stopped().wait();

    EXPECT_EQ(rows(db, "order_id"), (std::vector<std::vector<std::string>>{{"text:1"}}));
    // Just the started and shutting down lines: a wait within the timeout is no error, and the
    // page is not told of it.
    EXPECT_EQ(lines.lines.size(), 2u);
    EXPECT_TRUE(lines.health.empty());
}

TEST(OrderDbPath, LiesBesideTheConfigFile) {
    const char* old = std::getenv("HOME");
    // Copied because the text getenv points to may change once HOME is set. After that, old is
    // used only to tell whether HOME was set at all.
    std::string saved = old ? old : "";
    ::setenv("HOME", "/home/ann", 1);
    auto path = orders_db_path();
    // HOME is put back before the first ASSERT, which would otherwise leave the test early with
    // the changed value still in place for later tests.
    old ? ::setenv("HOME", saved.c_str(), 1) : ::unsetenv("HOME");
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(path->string(), "/home/ann/.config/tallyvox/orders.db");
}

}  // namespace
}  // namespace tallyvox::gui
