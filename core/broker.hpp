#pragma once
// The shapes through which the program talks to any broker: a handle for requests, a streamer
// for events, and the session a connector's connect returns.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/broker_event.hpp"
#include "core/channel.hpp"
#include "core/config.hpp"
#include "core/error.hpp"
#include "core/state.hpp"
#include "core/types.hpp"

namespace tallyvox {

// Every implementation accepts concurrent calls; operations block until the broker answered.
class BrokerHandle {
public:
    virtual ~BrokerHandle() = default;

    virtual Result<std::string> place_order(const std::string& symbol, const Coded<Side>& side,
                                            const Coded<OrderType>& order_type, double quantity,
                                            std::optional<double> limit_price, std::optional<double> stop_price,
                                            const Coded<TimeInForce>& tif, std::optional<std::string> position_effect,
                                            std::optional<std::string> instrument_id) = 0;
    // Asks the broker for any answer within `limit`: an order is not sent into a link that has
    // been quiet unless it answers. A broker without such a request answers at once.
    virtual Result<void> ping(std::chrono::milliseconds limit) {
        (void)limit;
        return Result<void>::success();
    }
    // The broker's id of the order that place_order's answer `answer` reports, when it names one.
    virtual std::optional<std::string> placed_order_id(const std::string& answer) const {
        (void)answer;
        return std::nullopt;
    }
    virtual Result<std::string> cancel_order(const std::string& account_id, const std::string& order_id) = 0;
    virtual Result<std::string> close_position(const std::string& position_code, const std::string& symbol) = 0;
    virtual Result<std::vector<SymbolSuggest>> search_symbol(const std::string& query) = 0;
    virtual Result<Instrument> get_instrument_info(const std::string& symbol) = 0;
    virtual Result<void> switch_account(const std::string& account_id) = 0;
    virtual Result<void> subscribe_quotes(const std::vector<std::string>& symbols);
    virtual Result<void> subscribe_depth(const std::vector<std::string>& add, const std::vector<std::string>& remove);
    virtual Result<void> subscribe_timeandsale(const std::vector<std::string>& add,
                                               const std::vector<std::string>& remove);
    // A connector that overrides get_positions or get_orders says so here. The defaults answer
    // empty lists, which are not the account's holdings and must never replace what the stream
    // reported.
    virtual bool provides_positions() const { return false; }
    virtual bool provides_orders() const { return false; }
    virtual Result<std::vector<Position>> get_positions();
    virtual Result<std::vector<Order>> get_orders();
    virtual std::string broker_name() const = 0;
    // The configuration a reconnect of this session uses; by default the configured one.
    virtual Config reconnect_config(const Config& configured) const { return configured; }
    virtual Result<void> request_order_history(int64_t from, int64_t to);
    virtual Result<void> request_short_locate(const std::string& symbol, int64_t quantity,
                                              const std::string& destination);
    virtual Result<void> accept_short_locate(const std::string& locate_id);
    virtual Result<void> decline_short_locate(const std::string& locate_id);
    virtual void disconnect() {}
};

// Why a stream ended, in the trader's words ("TWS closed the connection"). The stream's thread
// tells it before its events close, so whoever sees the events end can read it.
class StreamEnd {
public:
    void tell(std::string reason) {
        std::lock_guard lock(mutex_);
        if (reason_.empty()) reason_ = std::move(reason);
    }
    std::string reason() const {
        std::lock_guard lock(mutex_);
        return reason_;
    }

private:
    mutable std::mutex mutex_;
    std::string reason_;
};

// What `start` hands back: the events, the thread that feeds them (it ends with its connection),
// and why they ended.
struct EventStream {
    Receiver<BrokerEvent> events;
    std::thread thread;
    std::shared_ptr<StreamEnd> end = std::make_shared<StreamEnd>();
};

class BrokerStreamer {
public:
    virtual ~BrokerStreamer() = default;
    // Called once; the streamer is spent afterwards.
    virtual Result<EventStream> start() = 0;
};

struct BrokerSession {
    AppState state;
    std::shared_ptr<BrokerHandle> handle;
    std::unique_ptr<BrokerStreamer> streamer;
};

}  // namespace tallyvox
