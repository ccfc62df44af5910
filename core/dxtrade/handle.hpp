#pragma once
// The DXtrade request interface. Built once by dxtrade::connect and shared by every thread that
// issues requests. The operations live in one file per area: handle.cpp (headers, account
// switch, broker name), orders.cpp, market_data.cpp and short_locate.cpp.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/broker.hpp"
#include "core/dxtrade/margin_precheck.hpp"
#include "core/dxtrade/protocol/cookie_jar.hpp"
#include "core/net/http_client.hpp"

namespace tallyvox::dxtrade {

using HeaderList = net::HeaderList;

// The account that requests act on; switch_account replaces it, the stream thread shares it.
struct SharedAccountId {
    std::mutex mutex;
    std::optional<std::string> id;

    std::optional<std::string> copy() {
        std::lock_guard lock(mutex);
        return id;
    }
};

class DxTradeHandle : public BrokerHandle {
public:
    // Configured server URL without trailing "/".
    std::string base_url;
    // Scraped from the login page; empty when the page had none.
    std::string csrf_token;
    // Atmosphere tracking id of the stream connection made by connect; never refreshed.
    std::string tracking_id;
    // Route for stock orders when the caller gives none.
    std::optional<std::string> default_stock_route;
    // User-Agent of a browser, 30-second overall limit per request.
    std::shared_ptr<net::HttpClient> client;
    // The margin pre-check is advisory and goes out beside the order, on a client of its own so
    // that the order always finds the session's warm connection (the session client when unset).
    std::shared_ptr<net::HttpClient> precheck_client;
    // How long one pre-check may take.
    std::chrono::milliseconds precheck_limit{1'500};
    // How long the order request itself may take. A trader must not wait 30 s to learn that an
    // order's fate is unknown, and then press again.
    std::chrono::milliseconds order_limit{3'000};
    std::shared_ptr<SharedCookieJar> cookies = std::make_shared<SharedCookieJar>();
    std::shared_ptr<SharedAccountId> account_id = std::make_shared<SharedAccountId>();
    // Last, so the pre-checks still under way are waited for before anything else goes.
    std::unique_ptr<MarginPrechecks> prechecks = std::make_unique<MarginPrechecks>();

    // The 16 request headers in their fixed order (locks the jar only to render it).
    HeaderList auth_headers() const;

    // orders.cpp
    Result<std::string> place_order(const std::string& symbol, const Coded<Side>& side,
                                    const Coded<OrderType>& order_type, double quantity,
                                    std::optional<double> limit_price, std::optional<double> stop_price,
                                    const Coded<TimeInForce>& tif, std::optional<std::string> position_effect,
                                    std::optional<std::string> instrument_id) override;
    Result<std::string> cancel_order(const std::string& account_id, const std::string& order_id) override;
    Result<std::string> close_position(const std::string& position_code, const std::string& symbol) override;
    Result<void> request_order_history(int64_t from, int64_t to) override;
    // Any answer of the server to a cheap read, whatever its status, within `limit`.
    Result<void> ping(std::chrono::milliseconds limit) override;
    // The "orderId" of the order request's JSON answer.
    std::optional<std::string> placed_order_id(const std::string& answer) const override;

    // market_data.cpp
    Result<std::vector<SymbolSuggest>> search_symbol(const std::string& query) override;
    Result<Instrument> get_instrument_info(const std::string& symbol) override;
    Result<void> subscribe_quotes(const std::vector<std::string>& symbols) override;
    Result<void> subscribe_depth(const std::vector<std::string>& add,
                                 const std::vector<std::string>& remove) override;
    Result<void> subscribe_timeandsale(const std::vector<std::string>& add,
                                       const std::vector<std::string>& remove) override;

    // short_locate.cpp
    Result<void> request_short_locate(const std::string& symbol, int64_t quantity,
                                      const std::string& destination) override;
    Result<void> accept_short_locate(const std::string& locate_id) override;
    Result<void> decline_short_locate(const std::string& locate_id) override;

    // handle.cpp. Holds the cookie lock for the whole switch request, so other requests wait
    // for it; stores the account id on success. The stream is left as it is.
    Result<void> switch_account(const std::string& account_id) override;
    std::string broker_name() const override { return "dxtrade"; }
};

}  // namespace tallyvox::dxtrade
