/*
 * Stores orders in a SQLite file and turns failures into a short reason plus SQLite's own text.
 * Opening first makes the folder and file, then connects, checks and creates the table; a damaged
 * file is moved aside and the opening is tried once more on a new one. Writing reuses two prepared
 * statements on that connection: an order with an id but no version goes to the update first, and
 * to the insert when no row was changed.
 */
#include "gui/orders_db.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "core/private_folder.hpp"

namespace tallyvox::gui {
namespace {

namespace fs = std::filesystem;
using Log = std::function<void(std::string_view)>;

// The UNIQUE pair is what the insert's OR REPLACE acts on: versions 1 and 2 of an order are two
// rows, while version 2 sent twice stays one. IF NOT EXISTS leaves an existing table as it is, so
// a column added here does not reach files already made.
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

// A replaced row is deleted and inserted anew, so it gets a new id and a new logged_at. The
// parameter numbers are shared with kUpdateUnversioned and bind_order; a change to one must be
// made in all three.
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
// SQLite refuses to create this index while duplicates remain, so the collapse has to run before
// it.
constexpr const char* kOneRowPerUnversionedOrder =
    "CREATE UNIQUE INDEX IF NOT EXISTS orders_unversioned ON orders(order_id) WHERE version IS NULL";
// logged_at is set by hand because a column default applies to inserts alone. The test on ?4 makes
// the statement change nothing for an order that does have a version.
constexpr const char* kUpdateUnversioned =
    "UPDATE orders SET logged_at = datetime('now'), account_id = ?1, order_chain_id = ?3, instrument = ?5, "
    "side = ?6, order_type = ?7, status = ?8, final_status = ?9, quantity = ?10, limit_price = ?11, "
    "average_price = ?12, filled_quantity = ?13, tif = ?14, issue_time = ?15, transaction_time = ?16, "
    "raw_json = ?17 WHERE order_id = ?2 AND version IS NULL AND ?4 IS NULL";

// An empty optional binds NULL, which keeps a missing value apart from 0 or an empty text.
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
        // The string is a temporary; SQLiteCpp's bind for std::string copies it, so it need not
        // live until the statement runs.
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
    // True becomes 1, false 0, and a missing flag stays NULL.
    bind_optional(s, 9, o.finalStatus ? std::optional<int32_t>(*o.finalStatus ? 1 : 0) : std::nullopt);
    bind_optional(s, 10, o.quantity);
    bind_optional(s, 11, o.limitPrice);
    bind_optional(s, 12, o.averagePrice);
    bind_optional(s, 13, o.filledQuantity);
    bind_optional(s, 14, o.tif);
    bind_optional(s, 15, o.issueTime);
    bind_optional(s, 16, o.transactionTime);
    // The whole order is kept as JSON text beside the columns.
    s.bind(17, to_json_text(o));
}

// Once per file: duplicates of unversioned orders collapsed, then the index that prevents new
// ones. Until that has worked (another process may hold the lock), orders are still stored and
// updates reach every duplicate, so a failure only costs the tidy-up.
void collapse_unversioned(SQLite::Database& db, const Log& log) {
    try {
        // The index doubles as the mark that the collapse was done, so later openings stop here.
        SQLite::Statement index(db,
                                "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'orders_unversioned'");
        if (index.executeStep() && index.getColumn(0).getInt() > 0) return;
        // Both steps share one transaction: if the index cannot be made, the destructor rolls the
        // deletions back too.
        SQLite::Transaction collapse(db);
        db.exec(kCollapseUnversioned);
        db.exec(kOneRowPerUnversionedOrder);
        collapse.commit();
    } catch (const std::exception& e) {
        log(std::string("[order-logger] could not collapse duplicate orders: ") + e.what());
    }
}

// Binds the order to `s` and runs it; the number of rows it changed.
int run_with(SQLite::Statement& s, const std::string& account_id, const Order& order) {
    // SQLite refuses new bindings on a statement that is still mid-run, so the reset comes first.
    // tryReset returns an error left by an earlier run instead of throwing it, and clearing the
    // bindings keeps values of the previous order out of this one.
    s.tryReset();
    s.clearBindings();
    bind_order(s, account_id, order);
    int changed = s.exec();
    s.tryReset();
    return changed;
}


// SQLite makes its -wal and -shm files with the permissions of the database file.
std::error_code create_private_file(const fs::path& path) {
    // O_EXCL creates the file or fails with EEXIST, so an existing log keeps its contents and its
    // permissions.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return {};
    }
    // The usual case from the second start on, and so not an error.
    if (errno == EEXIST) return {};
    return {errno, std::system_category()};
}

OrdersDbFailure failure_of(const SQLite::Exception& e, const fs::path& path) {
    const std::string detail = e.what();
    // The low byte of an extended code is its primary code: SQLITE_IOERR_READ is 266, and 266 &
    // 0xff is 10, SQLITE_IOERR.
    switch (e.getErrorCode() & 0xff) {
        case SQLITE_FULL: return {"disk full", detail};
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return {path.filename().string() + " is locked by another program", detail};
        case SQLITE_READONLY: return {"cannot write to " + path.parent_path().string() + ": read-only", detail};
        case SQLITE_CANTOPEN: return {"cannot open " + path.string(), detail};
        case SQLITE_IOERR: return {"disk error", detail};
        default: return {detail, detail};
    }
}

// These two codes lead to the file being replaced. A lock, a full disk or a missing permission
// does not count, so a passing problem does not get a good file renamed.
bool damaged(const SQLite::Exception& e) {
    const int code = e.getErrorCode() & 0xff;
    return code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
}

// UTC with no colons or spaces, fit for a file name; the epoch gives 19700101T000000Z.
std::string utc_stamp(std::chrono::system_clock::time_point at) {
    std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm tm {};
    ::gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
    return text;
}

}  // namespace

struct OrdersDb::Impl {
    // Members are destroyed in reverse order, so the statements are finalized before the
    // connection closes; keep db declared ahead of them.
    std::optional<SQLite::Database> db;
    std::optional<SQLite::Statement> insert;
    std::optional<SQLite::Statement> update_unversioned;
    fs::path path;
};

OrdersDb::OrdersDb(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
OrdersDb::~OrdersDb() = default;

namespace {

// damaged makes open replace the file; failed leaves it untouched and is reported.
enum class Opened { ok, damaged, failed };

// Connection, journal mode, check and table.
Opened open_checked(OrdersDb::Impl& impl, const OrdersDb::Options& options, OrdersDbFailure& failure) {
    try {
        impl.db.emplace(impl.path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                        static_cast<int>(options.busy_timeout.count()), options.vfs);
        // This can already throw for a file that is no database; the handler below then classes it
        // as damaged.
        impl.db->exec("PRAGMA journal_mode=WAL;");
        // quick_check answers a single "ok" or a list of problems, of which the first row is read
        // here.
        const std::string check = impl.db->execAndGet("PRAGMA quick_check").getString();
        if (check != "ok") {
            failure = {"the file failed its check", check};
            // Closes the connection before the caller renames the files; the handlers below do the
            // same.
            impl.db.reset();
            return Opened::damaged;
        }
        impl.db->exec(kCreateTable);
        return Opened::ok;
    } catch (const SQLite::Exception& e) {
        failure = failure_of(e, impl.path);
        impl.db.reset();
        return damaged(e) ? Opened::damaged : Opened::failed;
    } catch (const std::exception& e) {
        failure = {e.what(), e.what()};
        impl.db.reset();
        return Opened::failed;
    }
}

// orders.db and its companions renamed orders.db.corrupt-<time>[-wal|-shm]; the new name.
std::variant<fs::path, OrdersDbFailure> move_aside(const fs::path& path, std::chrono::system_clock::time_point at) {
    fs::path aside = path;
    aside += ".corrupt-" + utc_stamp(at);
    // The empty suffix is the database itself. The companions must go with it, since SQLite would
    // otherwise find the old -wal beside the new orders.db.
    for (const char* companion : {"", "-wal", "-shm"}) {
        fs::path from = path.string() + companion;
        fs::path to = aside.string() + companion;
        std::error_code ec;
        // The companions are usually absent after an orderly close, so a missing one is skipped.
        if (!fs::exists(from, ec)) continue;
        fs::rename(from, to, ec);
        if (ec) return OrdersDbFailure{"cannot move the damaged " + path.filename().string() + " aside", ec.message()};
    }
    return aside;
}

}  // namespace

std::variant<std::unique_ptr<OrdersDb>, OrdersDbFailure> OrdersDb::open(const fs::path& path, const Options& options) {
    if (auto ec = create_private_folders(path.parent_path()))
        return OrdersDbFailure{"cannot create " + path.parent_path().string() + ": " + ec.message(), ec.message()};
    // Made before SQLite opens it, because a file SQLite creates itself would get its wider
    // default permissions.
    if (auto ec = create_private_file(path))
        return OrdersDbFailure{"cannot create " + path.string() + ": " + ec.message(), ec.message()};
    auto impl = std::make_unique<Impl>();
    impl->path = path;
    OrdersDbFailure failure;
    Opened opened = open_checked(*impl, options, failure);
    if (opened == Opened::damaged) {
        auto aside = move_aside(path, options.now());
        if (auto* refused = std::get_if<OrdersDbFailure>(&aside)) return *refused;
        const fs::path moved = std::get<fs::path>(aside);
        if (options.log)
            options.log("[order-logger] " + path.string() + " is damaged (" + failure.detail + "); moved to " +
                        moved.string() + ", a new one is started");
        if (options.on_moved_aside)
            options.on_moved_aside("The order log " + path.filename().string() + " was damaged (" + failure.reason +
                                   "): it was moved to " + moved.filename().string() + " and a new one was started");
        // The rename freed the name, so the private file has to be made again.
        if (auto ec = create_private_file(path))
            return OrdersDbFailure{"cannot create " + path.string() + ": " + ec.message(), ec.message()};
        // Overwrites the first failure. A second damaged result is returned as a failure, not
        // moved aside again.
        opened = open_checked(*impl, options, failure);
    }
    if (opened != Opened::ok) return failure;
    // Needs the table to exist. The empty sink stands in when no log was given, since calling an
    // empty std::function throws.
    collapse_unversioned(*impl->db, options.log ? options.log : Log([](std::string_view) {}));
    return std::unique_ptr<OrdersDb>(new OrdersDb(std::move(impl)));
}

std::optional<OrdersDbFailure> OrdersDb::write(const std::vector<OrderRow>& rows) {
    Impl& s = *impl_;
    try {
        // Prepared at the first write and kept for later ones; inside the try, so a failure to
        // prepare is returned like any other.
        if (!s.insert) s.insert.emplace(*s.db, kInsert);
        if (!s.update_unversioned) s.update_unversioned.emplace(*s.db, kUpdateUnversioned);
        // Unless commit is reached, the destructor rolls back, so a failed batch can be passed
        // again whole.
        SQLite::Transaction batch(*s.db);
        for (const OrderRow& row : rows) {
            // The first update of an unversioned order changes 0 rows and falls through to the
            // insert; the next one changes its row and skips it. An order without an id goes
            // straight to the insert and adds a row each time, as NULL ids do not collide.
            const bool in_place = !row.order.version && row.order.orderId;
            if (in_place && run_with(*s.update_unversioned, row.account_id, row.order) > 0) continue;
            run_with(*s.insert, row.account_id, row.order);
        }
        batch.commit();
        return std::nullopt;
    } catch (const SQLite::Exception& e) {
        // The batch has rolled back by now, since unwinding destroyed it. The statements stay
        // prepared, so they are reset for the next write.
        if (s.insert) s.insert->tryReset();
        if (s.update_unversioned) s.update_unversioned->tryReset();
        return failure_of(e, s.path);
    } catch (const std::exception& e) {
        if (s.insert) s.insert->tryReset();
        if (s.update_unversioned) s.update_unversioned->tryReset();
        return OrdersDbFailure{e.what(), e.what()};
    }
}

}  // namespace tallyvox::gui
