#pragma once
// The Interactive Brokers request interface: one TWS client shared by the lifecycle, the stream
// threads and the command surface. Every operation takes the client from the slot at the
// moment of use, so after disconnect each of them fails with "IBKR client disconnected".
#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "core/broker.hpp"
#include "core/ibkr/market_data_feed.hpp"
#include "core/ibkr/order_keys.hpp"
#include "core/ibkr/timings.hpp"
#include "core/ibkr/tws/client.hpp"

namespace tallyvox::ibkr {

class IbkrHandle : public BrokerHandle {
public:
    IbkrHandle(std::shared_ptr<tws::Client> client, std::string account,
               std::shared_ptr<std::atomic<bool>> shutdown, IbkrTimings timings = {},
               std::unique_ptr<MarketDataFeed> market_data = nullptr,
               std::shared_ptr<OrderKeys> order_keys = std::make_shared<OrderKeys>());

    // The live client, or ConfigError "IBKR client disconnected".
    Result<std::shared_ptr<tws::Client>> client() const;
    std::string current_account() const;
    // The client id this session holds at TWS; kept after the connection ends, so that a
    // reconnect asks for it first.
    int session_client_id() const { return session_client_id_; }
    // "host:port" this session reached TWS at; a reconnect goes there (or where TWS moved to).
    void set_session_address(std::string address) { session_address_ = std::move(address); }
    // The keys of the orders the session has shown (order_keys.hpp).
    OrderKeys& order_keys() const { return *order_keys_; }
    // Why the connection to TWS ended ("TWS connection reset by peer"); empty while it is up.
    std::string close_reason() const;
    const std::shared_ptr<std::atomic<bool>>& shutdown_flag() const { return shutdown_; }
    const IbkrTimings& timings() const { return timings_; }
    // Quotes, depth and trades; none when the handle was made without them.
    MarketDataFeed* market_data() const { return market_data_.get(); }

    Result<std::string> place_order(const std::string& symbol, const Coded<Side>& side,
                                    const Coded<OrderType>& order_type, double quantity,
                                    std::optional<double> limit_price, std::optional<double> stop_price,
                                    const Coded<TimeInForce>& tif, std::optional<std::string> position_effect,
                                    std::optional<std::string> instrument_id) override;
    Result<std::string> cancel_order(const std::string& account_id, const std::string& order_id) override;
    Result<std::string> close_position(const std::string& position_code, const std::string& symbol) override;
    Result<std::vector<SymbolSuggest>> search_symbol(const std::string& query) override;
    Result<Instrument> get_instrument_info(const std::string& symbol) override;
    // Only the handle's account changes; nothing is sent to TWS.
    Result<void> switch_account(const std::string& account_id) override;
    // The order bar's symbols; the symbols of open positions keep their quotes as well.
    Result<void> subscribe_quotes(const std::vector<std::string>& symbols) override;
    Result<void> subscribe_depth(const std::vector<std::string>& add, const std::vector<std::string>& remove) override;
    Result<void> subscribe_timeandsale(const std::vector<std::string>& add,
                                       const std::vector<std::string>& remove) override;
    bool provides_positions() const override { return true; }
    bool provides_orders() const override { return true; }
    Result<std::vector<Position>> get_positions() override;
    Result<std::vector<Order>> get_orders() override;
    std::string broker_name() const override { return "ibkr"; }
    // TWS's answer to a current-time request within `limit`.
    Result<void> ping(std::chrono::milliseconds limit) override;
    // N of place_order's "Order N submitted".
    std::optional<std::string> placed_order_id(const std::string& answer) const override;
    // The client id this session held: TWS lets only the placing client cancel an order and
    // sends only that client its statuses.
    Config reconnect_config(const Config& configured) const override;
    // Sets the shutdown flag and drops the client; returns without waiting for the threads.
    void disconnect() override;

private:
    mutable std::mutex client_mutex_;
    std::shared_ptr<tws::Client> client_;
    mutable std::shared_mutex account_mutex_;
    std::string account_;
    std::shared_ptr<std::atomic<bool>> shutdown_;
    IbkrTimings timings_;
    std::unique_ptr<MarketDataFeed> market_data_;
    std::shared_ptr<OrderKeys> order_keys_;
    int session_client_id_ = 0;
    std::string session_address_;  // set once, before the handle is shared
    std::optional<uint16_t> moved_to_port_;  // client_mutex_; noted when the client is dropped
};

}  // namespace tallyvox::ibkr
