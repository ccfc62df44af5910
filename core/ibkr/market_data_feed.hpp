#pragma once
// The market data of an Interactive Brokers session: which symbols have quotes, depth and a
// tape, the TWS requests behind them, and the thread that turns TWS's answers into events.
//
// Quotes are wanted for the symbols the page asks for and for those of open positions. When
// TWS refuses live data (354, 10089, 10168), the feed asks for delayed data for the connection
// and requests each refused symbol again; every quote then says it is delayed. When TWS's own link to IB
// comes back without its data (1101), every request is made again.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/broker_event.hpp"
#include "core/channel.hpp"
#include "core/error.hpp"
#include "core/ibkr/market_data_mapping.hpp"
#include "core/ibkr/tws/client.hpp"

namespace tallyvox::ibkr {

struct MarketDataOptions {
    int depth_rows = 10;     // rows a side of each depth book
    bool smart_depth = true;  // one book gathered from every venue, each row naming its venue
    std::chrono::milliseconds poll_slice{1'000};  // the thread looks at its stop flag this often
};

class MarketDataFeed {
public:
    // Opens the market-data stream at once, so nothing TWS answers is missed before start().
    static Result<std::unique_ptr<MarketDataFeed>> open(std::shared_ptr<tws::Client> client,
                                                        MarketDataOptions options = {});
    ~MarketDataFeed();
    MarketDataFeed(const MarketDataFeed&) = delete;
    MarketDataFeed& operator=(const MarketDataFeed&) = delete;

    // Starts turning answers into events on `events`, until stop() or the connection ends.
    void start(Sender<BrokerEvent> events);
    void stop();

    // The symbols the page shows quotes for (replacing the earlier ones).
    Result<void> want_quotes(const std::vector<std::string>& symbols);
    // The symbols of the open positions, which keep their quotes.
    Result<void> hold_position_quotes(const std::vector<std::string>& symbols);
    Result<void> change_depth(const std::vector<std::string>& add, const std::vector<std::string>& remove);
    Result<void> change_trades(const std::vector<std::string>& add, const std::vector<std::string>& remove);

private:
    enum class Kind { Quotes, Depth, Trades };
    struct Request {
        Kind kind;
        std::string symbol;
    };

    MarketDataFeed(std::shared_ptr<tws::Client> client, tws::Subscription stream, MarketDataOptions options);
    void run(Sender<BrokerEvent> events);
    void handle(tws::Incoming& message, Sender<BrokerEvent>& events);  // mutex_ held
    void handle_notice(const tws::ErrorNotice& notice, Sender<BrokerEvent>& events);  // mutex_ held
    Result<void> sync_quotes();  // mutex_ held
    void request_all_again(Sender<BrokerEvent>& events);    // mutex_ held
    Result<void> request(Kind kind, const std::string& symbol);  // mutex_ held
    Result<std::shared_ptr<tws::Client>> client() const;
    void cancel(Kind kind, const std::string& symbol);  // mutex_ held
    Result<void> change(Kind kind, const std::vector<std::string>& add, const std::vector<std::string>& remove);
    std::map<std::string, int>& ids_of(Kind kind);  // mutex_ held

    std::weak_ptr<tws::Client> client_;  // the feed never keeps a dropped connection alive
    tws::Subscription stream_;
    MarketDataOptions options_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;

    std::mutex mutex_;  // guards everything below
    std::set<std::string> page_quotes_, position_quotes_;
    std::map<int, Request> requests_;                 // live requests by id
    std::map<std::string, int> quote_ids_, depth_ids_, trade_ids_;  // symbol -> request id
    std::set<int> delayed_;                           // quote requests whose ticks are delayed
    bool asked_delayed_ = false;                      // the connection asked for delayed data
    std::set<std::string> refused_live_;              // symbols asked for again as delayed data
    std::map<int, DepthBook> books_;
};

}  // namespace tallyvox::ibkr
