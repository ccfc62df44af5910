/*
 * Writes order updates to a database on a background thread, so that the callers reporting orders
 * do not wait for the disk. log_orders adds to a queue shared with the thread and wakes it; the
 * Writer opens the file, takes the changed rows, writes them and tries again after a failure. One
 * mutex guards the queue and the flags and is not held during disk work. Both shutdown and the end
 * of the last owner ask the thread to stop, without waiting for it.
 */
#include "gui/order_logger.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>
#include <variant>

#include "core/config.hpp"
#include "gui/order_log_queue.hpp"
#include "gui/orders_db.hpp"

namespace tallyvox::gui {

namespace fs = std::filesystem;

// What the callers and the thread share: the waiting updates and the stop request.
struct OrderLogger::Shared {
    // queue, stop and ended are used only under mutex; the queue has no locking of its own.
    explicit Shared(size_t bound) : queue(bound) {}
    std::mutex mutex;
    std::condition_variable changed;
    OrderLogQueue queue;
    bool stop = false;
    bool ended = false;

    void request_stop() {
        {
            // Setting the flag under the mutex keeps the wake-up from being lost between the
            // thread's check of stop and its going to sleep.
            std::lock_guard lock(mutex);
            stop = true;
        }
        changed.notify_all();
    }
};

struct StopOnLastCopy {
    explicit StopOnLastCopy(std::shared_ptr<OrderLogger::Shared> s) : shared(std::move(s)) {}
    StopOnLastCopy(const StopOnLastCopy&) = delete;
    StopOnLastCopy& operator=(const StopOnLastCopy&) = delete;
    // The thread holds Shared and not this object, so a running thread does not keep the last
    // logger from ending it.
    ~StopOnLastCopy() { shared->request_stop(); }
    std::shared_ptr<OrderLogger::Shared> shared;
};

namespace {

using Shared = OrderLogger::Shared;

std::string updates_waiting(size_t n) {
    return std::to_string(n) + (n == 1 ? " update waiting" : " updates waiting");
}

// The thread's life: open the file (tried again with the waits until it opens), then write what
// waits, each batch tried again with the waits until it is on the disk.
class Writer {
public:
    Writer(std::shared_ptr<Shared> shared, fs::path path, OrderLoggerOptions options)
        : shared_(std::move(shared)), path_(std::move(path)), options_(std::move(options)) {}

    void run() {
        if (!open()) return;
        options_.log("[order-logger] started, db=" + path_.string());
        for (;;) {
            std::vector<OrderRow> batch;
            bool stopping = false;
            {
                std::unique_lock lock(shared_->mutex);
                // The predicate is checked before sleeping, so updates queued while the file was
                // being opened or written are picked up at once.
                shared_->changed.wait(lock, [&] { return shared_->stop || shared_->queue.waiting() > 0; });
                stopping = shared_->stop;
                // Taken under the same lock as stop is read. log_orders adds nothing after a stop,
                // so no new update can follow a batch taken with stopping set.
                batch = shared_->queue.take_changed();
            }
            if (!batch.empty() && !write(batch, stopping)) return;
            if (stopping) {
                std::lock_guard lock(shared_->mutex);
                if (shared_->queue.waiting() == 0) break;
            }
        }
        options_.log("[order-logger] shutting down");
    }

private:
    bool open() {
        OrdersDb::Options db_options;
        db_options.busy_timeout = options_.busy_timeout;
        db_options.vfs = options_.vfs;
        db_options.log = options_.log;
        db_options.on_moved_aside = options_.on_notice;
        // The number of tries is not limited: success or a stop request ends the loop, and updates
        // go on queueing meanwhile.
        for (size_t attempt = 0;; ++attempt) {
            auto opened = OrdersDb::open(path_, db_options);
            if (auto* db = std::get_if<std::unique_ptr<OrdersDb>>(&opened)) {
                db_ = std::move(*db);
                if (attempt > 0) healthy();
                return true;
            }
            const OrdersDbFailure& failure = std::get<OrdersDbFailure>(opened);
            failing("cannot open " + path_.string() + ": " + failure.detail, failure.reason);
            if (!wait_before_retry(attempt)) {
                given_up();
                return false;
            }
        }
    }

    // False when the thread ends with the batch unwritten (asked to stop while the disk refuses).
    bool write(std::vector<OrderRow>& batch, bool stopping) {
        for (size_t attempt = 0;; ++attempt) {
            auto failure = db_->write(batch);
            if (!failure) {
                {
                    // Recorded only after the write succeeded; done earlier, take_changed would
                    // drop these rows as already written when they came back from a failed try.
                    std::lock_guard lock(shared_->mutex);
                    shared_->queue.mark_written(batch);
                }
                // failing_ covers a failure left over from an earlier call that ended with nothing
                // left to write.
                if (attempt > 0 || failing_) healthy();
                if (options_.on_written) options_.on_written(batch.size());
                return true;
            }
            // The batch has left the queue, so its size is added: 3 rows in the batch and 2 in the
            // queue are reported as 5 updates waiting.
            failing("write error: " + failure->detail, failure->reason, batch.size());
            if (stopping || !wait_before_retry(attempt)) {
                std::lock_guard lock(shared_->mutex);
                shared_->queue.put_back(std::move(batch));
                given_up();
                return false;
            }
            // Newer updates that came in meanwhile go into the same try.
            std::lock_guard lock(shared_->mutex);
            shared_->queue.put_back(std::move(batch));
            batch = shared_->queue.take_changed();
            stopping = shared_->stop;
            // This happens when a newer update replaced the failed row with content that is
            // already on the disk. failing_ stays set, and the next successful write reports the
            // recovery.
            if (batch.empty()) return true;
        }
    }

    // Waits the attempt's wait, cut short only by a stop request; false when asked to stop.
    bool wait_before_retry(size_t attempt) {
        const auto& waits = options_.retry_waits;
        // The last wait repeats: with waits of 1 s and 5 s, attempt 0 waits 1 s and attempts 1, 2
        // and later wait 5 s. An empty list means trying again at once.
        const auto wait = waits.empty() ? std::chrono::milliseconds(0) : waits[std::min(attempt, waits.size() - 1)];
        std::unique_lock lock(shared_->mutex);
        // New updates notify the same condition variable, but the predicate looks only at stop, so
        // they do not shorten the wait.
        return !shared_->changed.wait_for(lock, wait, [&] { return shared_->stop; });
    }

    void failing(const std::string& line, const std::string& reason, size_t extra_waiting = 0) {
        size_t waiting;
        {
            std::lock_guard lock(shared_->mutex);
            waiting = shared_->queue.waiting() + extra_waiting;
        }
        // One line per kind of failure, not one per try.
        if (line != last_line_) options_.log("[order-logger] " + line);
        last_line_ = line;
        failing_ = true;
        // Unlike the log line, this goes out on every failed try, so the count of waiting updates
        // stays current.
        if (options_.on_health)
            options_.on_health("Order log is not being written: " + reason + "; " + updates_waiting(waiting));
    }

    void healthy() {
        failing_ = false;
        last_line_.clear();
        options_.log("[order-logger] writing again");
        if (options_.on_health) options_.on_health(std::nullopt);
    }

    void given_up() {
        size_t waiting;
        {
            std::lock_guard lock(shared_->mutex);
            waiting = shared_->queue.waiting();
        }
        options_.log("[order-logger] shutting down with " + updates_waiting(waiting) + " not written");
    }

    std::shared_ptr<Shared> shared_;
    fs::path path_;
    OrderLoggerOptions options_;
    std::unique_ptr<OrdersDb> db_;
    bool failing_ = false;
    std::string last_line_;
};

}  // namespace

Result<fs::path> orders_db_path() {
    auto config = default_config_path();
    if (!config) return config.error();
    // The database sits beside the config file: only the last part of the path is replaced.
    return config->replace_filename("orders.db");
}

// owner_ copies the pointer that shared_ then moves from. Members are initialized in the order the
// class declares them, so owner_ must be declared before shared_.
OrderLogger::OrderLogger(std::shared_ptr<Shared> shared, std::shared_future<void> stopped)
    : owner_(std::make_shared<StopOnLastCopy>(shared)),
      shared_(std::move(shared)),
      stopped_(std::move(stopped)) {}

Result<OrderLogger> OrderLogger::start(const fs::path& db_path, OrderLoggerOptions options) {
    // The bound is read here because options is moved into the thread below.
    auto shared = std::make_shared<Shared>(options.queue_bound);
    std::promise<void> done;
    std::shared_future<void> stopped = done.get_future().share();
    try {
        std::thread([shared, db_path, options = std::move(options), done = std::move(done)]() mutable {
            // Linux limits a thread name to 15 characters; a longer one is rejected and the name
            // stays as it was.
            pthread_setname_np(pthread_self(), "order-logger");
            {
                Writer writer(shared, db_path, std::move(options));
                writer.run();
            }  // the connection closes here
            {
                // Set before the promise, so whoever waits on stopped finds the file closed and
                // log_orders already refusing.
                std::lock_guard lock(shared->mutex);
                shared->ended = true;
            }
            done.set_value();
        }).detach();
    } catch (const std::system_error& e) {
        // std::thread throws when the system cannot start another thread; the caller gets that as
        // an error result.
        return Error::io("Failed to spawn order-logger thread: " + e.code().message());
    }
    return OrderLogger(std::move(shared), std::move(stopped));
}

void OrderLogger::log_orders(const std::string& account_id, const std::vector<Order>& orders) {
    if (orders.empty()) return;
    {
        std::lock_guard lock(shared_->mutex);
        // Updates that come after a stop request or after the thread has ended are dropped
        // silently, since nothing would write them.
        if (shared_->stop || shared_->ended) return;
        shared_->queue.add(account_id, orders);
    }
    shared_->changed.notify_all();
}

// Returns at once; the stopped future becomes ready when the thread has finished.
void OrderLogger::shutdown() { shared_->request_stop(); }

}  // namespace tallyvox::gui
