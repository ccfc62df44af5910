#include "gui/session_services.hpp"

#include <cstdlib>

#include "core/dxtrade/connect.hpp"
#include "core/ibkr/connect.hpp"
#include "gui/commands/payloads.hpp"
#include "gui/order_logger.hpp"

namespace tallyvox::gui {

namespace {

class LoggerRecorder final : public OrderRecorder {
public:
    explicit LoggerRecorder(OrderLogger logger) : logger_(std::move(logger)) {}
    void log_orders(const std::string& account_id, const std::vector<Order>& orders) override {
        logger_.log_orders(account_id, orders);
    }
    void shutdown() override { logger_.shutdown(); }
    bool finish_within(std::chrono::milliseconds limit) override {
        logger_.shutdown();
        return logger_.stopped().wait_for(limit) == std::future_status::ready;
    }

private:
    OrderLogger logger_;
};

Result<BrokerSession> connect_configured_broker(const Config& config, const ibkr::ConnectOptions& ibkr_options = {}) {
    if (config.broker.broker_type == BrokerType::ibkr) return ibkr::connect(config, ibkr_options);
    dxtrade::ConnectOptions options;
    // A private trust root (a self-hosted server) reaches both HTTPS and the stream the way
    // OpenSSL programs take it; certificates are verified either way.
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && *ca != '\0') options.ca_file = ca;
    return dxtrade::connect(config, options);
}

}  // namespace

Services production_services() {
    Services services;
    services.connect_broker = [](const Config& config) { return connect_configured_broker(config); };
    // A reconnect asks first for the TWS client id its session held (the reconnect passes it in
    // the configuration), again for a few seconds while TWS still holds it, so that the orders
    // placed before the loss stay the session's to cancel; then the next ids, as any connect.
    services.reconnect_broker = [](const Config& config) {
        ibkr::ConnectOptions options;
        options.held_id_retries = 3;
        return connect_configured_broker(config, options);
    };
    services.start_order_logger = [](const std::filesystem::path& db_path,
                                     Host& host) -> std::variant<std::shared_ptr<OrderRecorder>, std::string> {
        OrderLoggerOptions options;
        // The warning stays on the page until the log writes again.
        options.on_health = [&host](const std::optional<std::string>& warning) {
            host.emit("order-log-health", order_log_health_json(warning));
        };
        options.on_notice = [&host](const std::string& notice) { host.emit("order-log-notice", text_json(notice)); };
        auto started = OrderLogger::start(db_path, std::move(options));
        if (!started.ok()) return started.error().text();
        return std::shared_ptr<OrderRecorder>(std::make_shared<LoggerRecorder>(std::move(started.value())));
    };
    return services;
}

}  // namespace tallyvox::gui
