// The order log's cost of one ORDERS event: every event carries the session's whole order list,
// of which one order changed. Rows and bytes written per event, at a small, a busy and a very
// long session; the goal is one row for one change, whatever the list's length.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "bench/quiet_benchmarks.hpp"
#include "gui/order_logger.hpp"

namespace tallyvox::gui {
namespace {

namespace fs = std::filesystem;

// A VFS in front of the default one that counts the bytes written to every file it opens.
std::atomic<uint64_t> g_bytes_written{0};
// SQLite keeps the pointer it is given at registration, and open files point to the method table,
// so both live as long as the program.
sqlite3_vfs g_counting_vfs;
sqlite3_io_methods g_counting_methods;

// SQLite sees just the base, which must stay the first member for the casts from sqlite3_file to
// hold. The real file is allocated in counting_open and freed in counting_close.
struct CountingFile {
    sqlite3_file base;
    sqlite3_file* real;
};

int counting_write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
    auto* file = reinterpret_cast<CountingFile*>(f);
    int rc = file->real->pMethods->xWrite(file->real, data, amount, offset);
    // Only writes that succeeded are counted. The counter is atomic because it can be read while
    // the logger is at work on another thread.
    if (rc == SQLITE_OK) g_bytes_written += static_cast<uint64_t>(amount);
    return rc;
}

// Defines a method that passes its arguments to the real file and returns its answer: Read becomes
// counting_Read and calls xRead. The call list names file, which exists only inside the macro's
// body.
#define FORWARD(name, signature, call)                          \
    int counting_##name signature {                             \
        auto* file = reinterpret_cast<CountingFile*>(f);        \
        return file->real->pMethods->x##name call;              \
    }
FORWARD(Read, (sqlite3_file * f, void* p, int n, sqlite3_int64 o), (file->real, p, n, o))
FORWARD(Truncate, (sqlite3_file * f, sqlite3_int64 size), (file->real, size))
FORWARD(Sync, (sqlite3_file * f, int flags), (file->real, flags))
FORWARD(FileSize, (sqlite3_file * f, sqlite3_int64* size), (file->real, size))
FORWARD(Lock, (sqlite3_file * f, int level), (file->real, level))
FORWARD(Unlock, (sqlite3_file * f, int level), (file->real, level))
FORWARD(CheckReservedLock, (sqlite3_file * f, int* out), (file->real, out))
FORWARD(FileControl, (sqlite3_file * f, int op, void* arg), (file->real, op, arg))
FORWARD(SectorSize, (sqlite3_file * f), (file->real))
FORWARD(DeviceCharacteristics, (sqlite3_file * f), (file->real))
FORWARD(ShmMap, (sqlite3_file * f, int page, int size, int extend, void volatile** out),
        (file->real, page, size, extend, out))
FORWARD(ShmLock, (sqlite3_file * f, int offset, int n, int flags), (file->real, offset, n, flags))
FORWARD(ShmUnmap, (sqlite3_file * f, int remove), (file->real, remove))
#undef FORWARD

void counting_barrier(sqlite3_file* f) {
    // Written by hand because the barrier returns nothing, while the macro's functions return int.
    auto* file = reinterpret_cast<CountingFile*>(f);
    file->real->pMethods->xShmBarrier(file->real);
}

// The real file closes first, since its methods still need the memory that is then freed. The
// result is kept so that SQLite sees a failed close.
int counting_close(sqlite3_file* f) {
    auto* file = reinterpret_cast<CountingFile*>(f);
    int rc = file->real->pMethods->xClose(file->real);
    sqlite3_free(file->real);
    return rc;
}

int counting_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out_flags) {
    auto* real_vfs = static_cast<sqlite3_vfs*>(vfs->pAppData);
    auto* file = reinterpret_cast<CountingFile*>(f);
    // SQLite calls xClose after a failed open if the methods are set, so they stay null until the
    // real file is open.
    file->base.pMethods = nullptr;
    // SQLite reserves room for a CountingFile only. The real file needs the size its own VFS asks
    // for, so it gets a separate block.
    file->real = static_cast<sqlite3_file*>(sqlite3_malloc(real_vfs->szOsFile));
    if (!file->real) return SQLITE_NOMEM;
    // Zeroed so that the check after xOpen finds a null method table if the real VFS did not set
    // one.
    std::memset(file->real, 0, static_cast<size_t>(real_vfs->szOsFile));
    // Passes the real VFS and not the counting one, as its xOpen expects its own structure.
    int rc = real_vfs->xOpen(real_vfs, name, file->real, flags, out_flags);
    if (rc != SQLITE_OK || !file->real->pMethods) {
        sqlite3_free(file->real);
        return rc;
    }
    file->base.pMethods = &g_counting_methods;
    return rc;
}

// The static initializer runs once, so the repeated calls of the benchmark, one or more per
// argument, register the VFS a single time.
const char* install_counting_vfs() {
    static const char* name = [] {
        sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
        // Starts as a copy of the default VFS, so that what is not replaced below, such as
        // deleting files or reading the clock, stays as it was.
        g_counting_vfs = *real;
        g_counting_vfs.zName = "counting";
        g_counting_vfs.szOsFile = sizeof(CountingFile);
        g_counting_vfs.pAppData = real;
        g_counting_vfs.xOpen = counting_open;
        g_counting_methods = sqlite3_io_methods{};
        // Version 2 includes the shared memory methods that write-ahead logging needs, but not the
        // memory-mapped fetch methods of version 3, which are not forwarded here.
        g_counting_methods.iVersion = 2;
        g_counting_methods.xClose = counting_close;
        g_counting_methods.xRead = counting_Read;
        g_counting_methods.xWrite = counting_write;
        g_counting_methods.xTruncate = counting_Truncate;
        g_counting_methods.xSync = counting_Sync;
        g_counting_methods.xFileSize = counting_FileSize;
        g_counting_methods.xLock = counting_Lock;
        g_counting_methods.xUnlock = counting_Unlock;
        g_counting_methods.xCheckReservedLock = counting_CheckReservedLock;
        g_counting_methods.xFileControl = counting_FileControl;
        g_counting_methods.xSectorSize = counting_SectorSize;
        g_counting_methods.xDeviceCharacteristics = counting_DeviceCharacteristics;
        g_counting_methods.xShmMap = counting_ShmMap;
        g_counting_methods.xShmLock = counting_ShmLock;
        g_counting_methods.xShmBarrier = counting_barrier;
        g_counting_methods.xShmUnmap = counting_ShmUnmap;
        // The 0 keeps the default VFS in place, so only a connection that asks for "counting" is
        // measured.
        sqlite3_vfs_register(&g_counting_vfs, 0);
        return "counting";
    }();
    return name;
}

// A realistic order as DXtrade sends it: ids, instrument, prices and times.
Order session_order(int i) {
    Order o;
    o.orderId = std::to_string(100000 + i);
    o.orderChainId = o.orderId;
    // Must be set, because the benchmark reads it back to form the next version.
    o.version = 1;
    o.instrument = "SYM" + std::to_string(i % 500);
    o.side = i % 2 ? Side::Buy : Side::Sell;
    o.type = OrderType::Limit;
    o.status = OrderStatus::Completed;
    o.finalStatus = true;
    o.quantity = 100;
    o.limitPrice = 10.0 + i % 100;
    o.averagePrice = o.limitPrice;
    o.filledQuantity = 100;
    o.tif = TimeInForce::Day;
    o.issueTime = "2026-03-02T15:00:00Z";
    o.transactionTime = "2026-03-02T15:00:01Z";
    return o;
}

// Lets the benchmark thread wait until the logger has reported its rows. The total is never reset,
// so a target is an absolute number of rows and not a number still to come.
class Written {
public:
    void add(size_t rows) {
        {
            std::lock_guard lock(mutex_);
            rows_ += rows;
        }
        changed_.notify_all();
    }
    void wait_for(uint64_t rows) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return rows_ >= rows; });
    }
    uint64_t rows() {
        std::lock_guard lock(mutex_);
        return rows_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t rows_ = 0;
};

// One iteration: the whole list of `range(0)` orders with one order's next version, handed to
// the logger and written.
void BM_OrderLogPerOrdersEvent(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X
    // characters.
    char pattern[] = "/tmp/tallyvox-bench-orders-XXXXXX";
    const fs::path dir = ::mkdtemp(pattern);
    Written written;
    OrderLoggerOptions options;
    options.vfs = install_counting_vfs();
    options.log = [](std::string_view) {};
    // Captures the counter by reference, which works because it is declared before the logger and
    // so outlives it.
    options.on_written = [&](size_t rows) { written.add(rows); };
    auto started = OrderLogger::start(dir / "orders.db", options);
    if (!started.ok()) {
        state.SkipWithError("the logger did not start");
        return;
    }
    OrderLogger logger = std::move(started.value());

    std::vector<Order> list;
    for (int i = 0; i < count; ++i) list.push_back(session_order(i));
    // The first list is all new, so it is written in full before the timing starts. The loop then
    // measures changes against a filled log.
    logger.log_orders("ACC1", list);
    written.wait_for(static_cast<uint64_t>(count));

    // Taken after the first write, so that the per-event figures leave out the setup.
    const uint64_t rows_before = written.rows();
    const uint64_t bytes_before = g_bytes_written.load();
    uint64_t events = 0;
    for (auto _ : state) {
        // Goes round the list: with 300 orders, event 0 takes order 0 from version 1 to 2 and
        // event 300 takes it from 2 to 3.
        Order& changed = list[events % list.size()];
        changed.version = *changed.version + 1;
        // Read before the list is handed over. Read afterwards, it could already include the new
        // row, and the wait would be for one that never comes.
        const uint64_t target = written.rows() + 1;
        logger.log_orders("ACC1", list);
        written.wait_for(target);
        ++events;
    }
    // The wait in the loop needs at least one row for each event, so a result above 1 means that
    // unchanged orders were written too.
    state.counters["rows_per_event"] = static_cast<double>(written.rows() - rows_before) / static_cast<double>(events);
    state.counters["bytes_per_event"] =
        static_cast<double>(g_bytes_written.load() - bytes_before) / static_cast<double>(events);
    logger.shutdown();
    // The directory is removed only after the logger has stopped, so its files are not deleted
    // while it may still write.
    logger.stopped().wait();
    fs::remove_all(dir);
}
// Wall time is used because the loop mostly waits for the logger, which this thread's CPU time
// would not show.
BENCHMARK(BM_OrderLogPerOrdersEvent)->Arg(300)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tallyvox::gui

int main(int argc, char** argv) { return run_benchmarks_quietly(argc, argv); }
