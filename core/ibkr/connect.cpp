/*
 * Opens a broker session in a fixed order: the connection and its client id, the first account
 * state, the live streams, and last the handle and streamer that take those streams over. The
 * first positions, orders and metrics are optional, and the session opens without them. A failed
 * handshake, an empty account list or a stream that will not open ends the connect with an error.
 * The client goes to both the market data feed and the handle, while the order keys and the
 * shutdown flag are created here so that later calls share them.
 */
#include "core/ibkr/connect.hpp"

#include <charconv>
#include <thread>

#include "core/debug.hpp"
#include "core/ibkr/fetch.hpp"
#include "core/ibkr/handle.hpp"
#include "core/ibkr/mapping.hpp"
#include "core/ibkr/streamer.hpp"

namespace tallyvox::ibkr {

namespace {

struct HostPort {
    std::string host;
    uint16_t port = 0;
};

// "host:port", "[v6]:port".
std::optional<HostPort> split_address(const std::string& address) {
    // The last colon splits host from port, because a v6 host holds colons itself: "[::1]:4002"
    // gives host ::1, with its brackets stripped, and port 4002.
    auto colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    std::string host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::string_view port_text(address.data() + colon + 1, address.size() - colon - 1);
    unsigned port = 0;
    auto res = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The whole port text must be digits, so "4002x" is refused. The range is checked before the
    // cast to 16 bits, where 65537 would turn into 1.
    if (res.ec != std::errc() || res.ptr != port_text.data() + port_text.size() || port == 0 || port > 65535) {
        return std::nullopt;
    }
    return HostPort{host, static_cast<uint16_t>(port)};
}

Result<std::shared_ptr<tws::Client>> open_client(const std::string& address, int client_id,
                                                 const tws::ClientOptions& options, int* refusal_code,
                                                 tws::ConnectFailure* failure) {
    auto target = split_address(address);
    if (!target) return Error::io("invalid address (expected host:port)");
    return tws::Client::connect(target->host, target->port, client_id, options, refusal_code, failure);
}

constexpr const char* kRejectedHint =
    " \u2014 TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). "
    "Check that TWS is running and API connections are enabled.";
constexpr const char* kNotRunningHint = " \u2014 is TWS/Gateway running and accepting API connections?";

constexpr std::pair<tws::ConnectFailure, const char*> kConnectionHints[] = {
    {tws::ConnectFailure::ClosedDuringHandshake, kRejectedHint},
    {tws::ConnectFailure::Reset, kRejectedHint},
    {tws::ConnectFailure::Refused, kNotRunningHint},
};

}  // namespace

std::string connection_hint(tws::ConnectFailure failure) {
    // A failure with no entry, such as Other, gets an empty hint, and the error text then ends
    // with the client's own words.
    for (const auto& [kind, hint] : kConnectionHints)
        if (kind == failure) return hint;
    return "";
}

Result<BrokerSession> connect(const Config& config, const ConnectOptions& options) {
    // 1. Address and client id.
    const std::string address = config.broker.gateway_address.value_or(kDefaultGatewayAddress);
    int client_id = config.broker.client_id.value_or(kDefaultClientId);

    // 3. Connection and handshake. TWS lets only the client id that placed an order cancel it,
    // so every connect starts from the configured id (a reconnect: the id its session held); the
    // next one is tried only while TWS answers that the id is in use.
    Result<std::shared_ptr<tws::Client>> connected = Error::io("not tried");
    tws::ConnectFailure failure = tws::ConnectFailure::Other;
    int held_retries = options.held_id_retries;
    for (int attempt = 1;; ++attempt) {
        log_line("[ibkr] connecting to " + address + " with client_id=" + std::to_string(client_id));
        int refusal = 0;
        connected = open_client(address, client_id, options.timings.client, &refusal, &failure);
        if (connected || refusal != tws::kClientIdInUse) break;
        // Undoing the loop's increment keeps waits for a held id out of the attempt count. With
        // held_id_retries 2 and id 2001, 2001 is tried three times, and 2002 is then attempt 2.
        if (held_retries > 0) {
            --held_retries;
            --attempt;
            log_line("[ibkr] client_id=" + std::to_string(client_id) + " is still held at TWS (326); asking again in " +
                     std::to_string(options.timings.held_client_id_wait.count()) + " ms");
            std::this_thread::sleep_for(options.timings.held_client_id_wait);
            continue;
        }
        // Checked before the id moves on, so the error below names the id that was refused last:
        // from 2001 with 32 attempts, 2032.
        if (attempt >= options.client_id_attempts) break;
        log_line("[ibkr] client_id=" + std::to_string(client_id) + " is in use at TWS (326); trying client_id=" +
                 std::to_string(client_id + 1));
        ++client_id;
    }
    if (!connected) {
        return Error::broker("Failed to connect to TWS/Gateway at " + address + " (client_id=" +
                             std::to_string(client_id) + "): " + connected.error().text() + connection_hint(failure));
    }
    std::shared_ptr<tws::Client> client = std::move(*connected);
    log_line("[ibkr] connected successfully (server_version=" + std::to_string(client->server_version()) + ")");

    // 5. Managed accounts.
    auto managed = client->managed_accounts();
    if (!managed) return Error::broker("Failed to get managed accounts: " + managed.error().text());
    if (managed->empty()) return Error::broker("No managed accounts returned by TWS");

    // 6. Current account: the configured one when TWS lists it, else the first.
    std::string account = managed->front();
    for (const auto& code : *managed) {
        if (config.account.id && code == *config.account.id) account = code;
    }

    // 7. First state.
    AppState state;
    events::Accounts accounts;
    for (const auto& code : *managed) accounts.available_accounts.push_back(account_from_ibkr(code));
    accounts.current_account = account_from_ibkr(account);
    state.apply(std::move(accounts));

    // Checked before positions or orders are requested. Only a paperMoney that is definitely true
    // passes, so an unknown value counts as live.
    if (!config.account.allow_live && state.current_account && state.current_account->paperMoney != true) {
        return Error::live_account_guard(state.current_account->id, state.current_account->paperMoney);
    }
    // A failed fetch and an empty list look alike here: neither stops the connect, and no
    // positions event is applied.
    if (auto positions = fetch_positions(*client, account); positions && !positions->empty()) {
        state.apply(events::Positions{account, std::move(*positions)});
    }
    // Filled with the keys of the open orders below and then shared with the handle, whose
    // cancel_order looks up the client and order id behind a key.
    auto order_keys = std::make_shared<OrderKeys>();
    if (auto orders = fetch_open_orders(*client, order_keys.get()); !orders.empty()) {
        state.apply(events::Orders{account, std::move(orders)});
    }
    if (auto metrics = fetch_account_summary(*client, account)) {
        state.apply(events::AccountMetrics{account, *metrics});
    }

    // 8. Order updates.
    auto order_updates = client->order_updates();
    if (!order_updates) return Error::broker("Failed to start order update stream: " + order_updates.error().text());

    // 9. P&L for the current account.
    auto pnl = client->pnl(account, "");
    if (!pnl) return Error::broker("Failed to start P&L stream: " + pnl.error().text());

    // 10. Market data: the stream opens now; quotes, depth and trades are asked for later.
    MarketDataOptions market_options;
    market_options.poll_slice = options.timings.poll_slice;
    auto market_data = MarketDataFeed::open(client, market_options);
    if (!market_data) return Error::broker("Failed to start market data stream: " + market_data.error().text());
    std::vector<std::string> held;
    for (const auto& p : state.positions) {
        // A NaN quantity would compare unequal to 0, so such a position is asked for too.
        if (p.symbol && p.quantity && *p.quantity != 0) held.push_back(*p.symbol);
    }
    // Missing quotes for held positions are logged and the session still opens, unlike a failure
    // to open the stream itself.
    if (auto r = (*market_data)->hold_position_quotes(held); !r) log_line("[ibkr] " + r.error().text());

    // 11. Handle and streamer.
    auto shutdown = std::make_shared<std::atomic<bool>>(false);
    auto handle =
        std::make_shared<IbkrHandle>(client, account, shutdown, options.timings, std::move(*market_data), order_keys);
    handle->set_session_address(address);
    BrokerSession session;
    session.state = std::move(state);
    session.handle = handle;
    session.streamer =
        std::make_unique<IbkrStreamer>(std::move(*order_updates), std::move(*pnl), account, handle, shutdown);
    return session;
}

}  // namespace tallyvox::ibkr
