/*
 * Turns trading requests into TWS requests on one shared client and waits for the answers on the
 * calling thread. A method takes its own reference through client() before it sends anything, and
 * that call fails once the connection is gone. Those that expect answers read them until a result,
 * an error notice or a time limit. disconnect empties the client slot for good, after which
 * reconnect_config can still say where and under which id to connect again. The slot and the
 * current account have separate mutexes, so reading the account does not wait for the slot.
 */
#include "core/ibkr/handle.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "core/debug.hpp"
#include "core/ibkr/connect.hpp"
#include "core/ibkr/fetch.hpp"
#include "core/ibkr/mapping.hpp"
#include "core/ibkr/tws/wire.hpp"

namespace tallyvox::ibkr {

namespace {

// A 32-bit signed decimal with an optional leading sign and nothing else.
std::optional<int32_t> parse_order_id(const std::string& text) {
    std::string_view s(text);
    // from_chars takes a leading minus but no plus, so the plus is removed by hand. Without the
    // second check "+-5" would then be read as -5.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '-') return std::nullopt;
    }
    if (s.empty()) return std::nullopt;
    int32_t value = 0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), value);
    // Both overflow and trailing characters are refused: "2147483648" is one too large for 32
    // bits, and "12a" stops before its end.
    if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
    return value;
}

// Who placed an order this session's client may not cancel.
std::string placed_by(int client_id) {
    if (client_id == 0) return "it was entered in TWS (client id 0)";
    return "it was placed by client id " + std::to_string(client_id);
}

// Drops empty pieces and puts a space after each separator that stays: "a;;b;" gives "a; b". The
// last piece has no semicolon, so the end of the text closes it and the next start lies past the
// loop's limit.
std::string join_trading_hours(const std::string& hours) {
    std::string out;
    size_t start = 0;
    while (start <= hours.size()) {
        size_t end = hours.find(';', start);
        if (end == std::string::npos) end = hours.size();
        if (end > start) {
            if (!out.empty()) out += "; ";
            out.append(hours, start, end - start);
        }
        start = end + 1;
    }
    return out;
}

}  // namespace

// The id is copied because cancel_order and reconnect_config need it after the client is dropped.
// It is read from the member, as the parameter has been moved from by then, so client_ has to be
// declared before session_client_id_.
IbkrHandle::IbkrHandle(std::shared_ptr<tws::Client> client, std::string account,
                       std::shared_ptr<std::atomic<bool>> shutdown, IbkrTimings timings,
                       std::unique_ptr<MarketDataFeed> market_data, std::shared_ptr<OrderKeys> order_keys)
    : client_(std::move(client)),
      account_(std::move(account)),
      shutdown_(std::move(shutdown)),
      timings_(timings),
      market_data_(std::move(market_data)),
      order_keys_(std::move(order_keys)),
      session_client_id_(client_ ? client_->client_id() : 0) {}

Result<void> IbkrHandle::subscribe_quotes(const std::vector<std::string>& symbols) {
    // A lost connection is an error, but a handle without a market data feed accepts the request
    // and does nothing. The depth and trades calls below follow the same rule.
    if (auto c = client(); !c) return c.error();
    if (!market_data_) return {};
    return market_data_->want_quotes(symbols);
}

Result<void> IbkrHandle::subscribe_depth(const std::vector<std::string>& add, const std::vector<std::string>& remove) {
    if (auto c = client(); !c) return c.error();
    if (!market_data_) return {};
    return market_data_->change_depth(add, remove);
}

Result<void> IbkrHandle::subscribe_timeandsale(const std::vector<std::string>& add,
                                               const std::vector<std::string>& remove) {
    if (auto c = client(); !c) return c.error();
    if (!market_data_) return {};
    return market_data_->change_trades(add, remove);
}

// The caller gets a shared reference, so a disconnect on another thread cannot destroy the client
// in the middle of a request. The lock covers only the check and the copy, not the request that
// follows.
Result<std::shared_ptr<tws::Client>> IbkrHandle::client() const {
    std::lock_guard lock(client_mutex_);
    // A connection TWS closed counts as gone too: there is no reconnection within a session.
    if (!client_ || !client_->connected()) return Error::broker("IBKR client disconnected");
    return client_;
}

std::string IbkrHandle::close_reason() const {
    std::lock_guard lock(client_mutex_);
    if (!client_) return "disconnected from TWS";
    // An empty text means the connection is still up.
    return client_->connected() ? std::string() : client_->close_reason();
}

std::string IbkrHandle::current_account() const {
    std::shared_lock lock(account_mutex_);
    return account_;
}

Result<std::string> IbkrHandle::place_order(const std::string& symbol, const Coded<Side>& side,
                                            const Coded<OrderType>& order_type, double quantity,
                                            std::optional<double> limit_price, std::optional<double>,
                                            const Coded<TimeInForce>& tif, std::optional<std::string>,
                                            std::optional<std::string>) {
    tws::OrderTicket ticket;
    ticket.contract.symbol = symbol;
    ticket.action = action_to_ibkr(side);
    // A null result marks an order type with no TWS counterpart, and the order is refused before
    // anything is sent.
    const char* tws_type = order_type_to_ibkr(order_type);
    if (!tws_type) return Error::broker("Unsupported order type: " + std::string(page_word(order_type)));
    ticket.order_type = tws_type;
    if (order_type == OrderType::Limit) {
        if (!limit_price) return Error::broker("Limit price required for LIMIT orders");
        ticket.lmt_price = limit_price;
    }
    ticket.total_quantity = quantity;
    // TWS keeps a GTD order until its date; the order entry gives none yet.
    if (tif == TimeInForce::Gtd) return Error::broker("GTD orders need an expiry date; none was given");
    ticket.tif = tif_to_ibkr(tif);
    // The account is read once, here, so a later switch_account does not alter this order.
    ticket.account = current_account();
    auto client = this->client();
    if (!client) return client.error();
    auto order_id = (*client)->place_order(std::move(ticket));
    if (!order_id) return Error::broker("Failed to place order: " + order_id.error().text());
    // placed_order_id takes the number back out of this exact wording, so the two have to change
    // together.
    return "Order " + std::to_string(*order_id) + " submitted";
}

Result<std::string> IbkrHandle::cancel_order(const std::string&, const std::string& order_id_text) {
    // The page names an order by its key; a plain order id of this session's client is taken too.
    std::optional<int32_t> order_id;
    // A known key gives both the order id and the client that placed the order, so a foreign order
    // is refused without asking TWS. Text that is no known key is read as a number and gets no
    // such check.
    if (auto ref = order_keys_->find(order_id_text)) {
        // TWS lets only the client that placed an order cancel it, and answers any other with
        // "not found" (10147).
        if (ref->client_id != session_client_id_) {
            return Error::broker("Cannot cancel order " + std::to_string(ref->order_id) + ": " +
                                 placed_by(ref->client_id) + ", and TWS lets only that client cancel it");
        }
        order_id = static_cast<int32_t>(ref->order_id);
    } else {
        order_id = parse_order_id(order_id_text);
    }
    if (!order_id) return Error::broker("Invalid order ID: " + order_id_text);
    auto client = this->client();
    if (!client) return client.error();
    auto answers = (*client)->cancel_order(*order_id);
    if (!answers) return Error::broker("Failed to cancel order: " + answers.error().text());
    // From here on the request has gone out, so a timeout or a lost connection leaves the order's
    // fate open. The wording keeps that apart from a refusal by TWS.
    auto unconfirmed = [&](const std::string& why) {
        return Error::broker("Cancel of order " + std::to_string(*order_id) + " was sent but not confirmed: " + why);
    };
    // One deadline covers the whole wait, so statuses and warnings that arrive meanwhile do not
    // extend it. With a limit of 5 s and a warning after 3 s, the next wait is 2 s.
    const auto deadline = std::chrono::steady_clock::now() + timings_.cancel_confirmation;
    tws::Incoming message;
    while (true) {
        const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        // Once the deadline has passed the remainder is negative, and it is raised to zero before
        // it is used as a wait.
        auto got = answers->next(std::max(left, Millis{0}), message);
        if (got == tws::Subscription::Status::Timeout) return unconfirmed("TWS did not answer in time");
        if (got == tws::Subscription::Status::Ended) return unconfirmed("the connection to TWS ended");
        if (auto* status = std::get_if<tws::OrderStatus>(&message)) {
            // Any other status, such as PendingCancel, is only a step on the way and keeps the
            // wait going.
            if (status->status == "Cancelled" || status->status == "ApiCancelled") break;
            continue;
        }
        if (auto* notice = std::get_if<tws::ErrorNotice>(&message)) {
            // 202 acknowledges the cancel (its status follows); a refusal such as 10147 (no such
            // order) or 10148 (already filled) is not a cancellation and is reported as a failure.
            if (notice->code == 202 || tws::is_warning_code(notice->code)) continue;
            return Error::broker("Failed to cancel order: " + notice->message + " (code " +
                                 std::to_string(notice->code) + ")");
        }
    }
    return "Order " + std::to_string(*order_id) + " cancelled";
}

Config IbkrHandle::reconnect_config(const Config& configured) const {
    Config config = configured;
    // Keeping the id the session really held, which may be later than the configured one, lets the
    // new session cancel the old one's orders. An id of 0 leaves the configured value in place.
    if (session_client_id_ != 0) config.broker.client_id = session_client_id_;
    std::optional<uint16_t> moved;
    {
        std::lock_guard lock(client_mutex_);
        // While the client exists it is asked directly; after disconnect the port saved there is
        // used.
        moved = client_ ? client_->moved_to_port() : moved_to_port_;
    }
    if (moved) {
        // TWS moved its API socket (1300): the same host, on the port it named.
        const std::string address = !session_address_.empty()
                                        ? session_address_
                                        : configured.broker.gateway_address.value_or(kDefaultGatewayAddress);
        const auto colon = address.rfind(':');
        const std::string host = colon == std::string::npos ? address : address.substr(0, colon);
        config.broker.gateway_address = host + ":" + std::to_string(*moved);
    } else if (!session_address_.empty()) {
        config.broker.gateway_address = session_address_;
    }
    return config;
}

Result<std::string> IbkrHandle::close_position(const std::string&, const std::string& symbol) {
    return Error::broker("Use close_symbol_position for " + symbol + " instead");
}

Result<std::vector<SymbolSuggest>> IbkrHandle::search_symbol(const std::string& query) {
    auto client = this->client();
    if (!client) return client.error();
    auto answers = (*client)->matching_symbols(query);
    if (!answers) return Error::broker("Symbol search failed: " + answers.error().text());
    std::vector<SymbolSuggest> found;
    tws::Incoming message;
    auto warning = [&] {
        const auto* notice = std::get_if<tws::ErrorNotice>(&message);
        return notice && tws::is_warning_code(notice->code);
    };
    // Warnings are skipped and the wait starts anew after each. A timeout or an ended connection
    // gives an empty list rather than an error, so the caller sees no matches.
    do {
        if (answers->next((*client)->options().request_timeout, message) != tws::Subscription::Status::Message) {
            return found;
        }
    } while (warning());
    if (auto* notice = std::get_if<tws::ErrorNotice>(&message)) {
        return Error::broker("Symbol search failed: " + notice->message + " (code " + std::to_string(notice->code) +
                             ")");
    }
    auto* samples = std::get_if<tws::SymbolSamples>(&message);
    if (!samples) return Error::broker("Symbol search failed: unexpected answer from TWS");
    for (const auto& d : samples->descriptions) {
        SymbolSuggest s;
        s.id = std::to_string(d.contract.con_id);
        s.symbol = d.contract.symbol;
        if (!d.description.empty()) s.description = d.description;
        s.instrument_type = d.contract.sec_type;
        // The matches carry only a primary exchange, which is not the routing exchange.
        found.push_back(std::move(s));
    }
    return found;
}

Result<Instrument> IbkrHandle::get_instrument_info(const std::string& symbol) {
    auto client = this->client();
    if (!client) return client.error();
    auto answers = (*client)->contract_details(tws::StockContract{symbol});
    if (!answers) return Error::broker("Contract details failed: " + answers.error().text());
    std::vector<tws::ContractDetails> details;
    tws::Incoming message;
    while (true) {
        auto got = answers->next((*client)->options().request_timeout, message);
        if (got == tws::Subscription::Status::Timeout) {
            // Details that arrived before a timeout or a lost connection are still used; only a
            // wait that brought none is an error.
            if (!details.empty()) break;
            return Error::broker("Contract details failed: TWS did not answer in time");
        }
        if (got == tws::Subscription::Status::Ended) {
            if (!details.empty()) break;
            return Error::broker("Contract details failed: connection to TWS ended");
        }
        if (auto* d = std::get_if<tws::ContractDetails>(&message)) {
            details.push_back(std::move(*d));
        } else if (auto* notice = std::get_if<tws::ErrorNotice>(&message)) {
            if (tws::is_warning_code(notice->code)) continue;
            return Error::broker("Contract details failed: " + notice->message + " (code " +
                                 std::to_string(notice->code) + ")");
        } else {
            break;  // CONTRACT_DATA_END
        }
    }
    if (details.empty()) return Error::broker("No contract found for " + symbol);
    // When several contracts match the symbol, the first one TWS sent is used.
    const auto& d = details.front();
    Instrument i;
    i.id = std::to_string(d.contract.con_id);
    i.symbol = d.contract.symbol;
    if (!d.long_name.empty()) i.description = d.long_name;
    i.type = d.contract.sec_type;
    i.currency = d.contract.currency;
    // A missing or zero tick leaves priceIncrement unset, so a zero step is not passed on.
    if (d.min_tick && *d.min_tick > 0) i.priceIncrement = d.min_tick;
    if (auto m = tws::parse_double(d.contract.multiplier)) i.multiplier = *m;
    auto hours = join_trading_hours(d.trading_hours);
    if (!hours.empty()) i.tradingHours = hours;
    return i;
}

Result<void> IbkrHandle::switch_account(const std::string& account_id) {
    std::unique_lock lock(account_mutex_);
    // Only the stored name changes, and the id is not compared with the managed accounts. Later
    // calls to place_order and get_positions use it.
    account_ = account_id;
    return {};
}

Result<std::vector<Position>> IbkrHandle::get_positions() {
    auto client = this->client();
    if (!client) return client.error();
    auto positions = fetch_positions(**client, current_account());
    if (!positions) return Error::broker("Failed to fetch positions: " + positions.error().text());
    return positions;
}

Result<std::vector<Order>> IbkrHandle::get_orders() {
    auto client = this->client();
    if (!client) return client.error();
    // Passing the key table records each fetched order, so that cancel_order can later find it by
    // its key.
    return fetch_open_orders(**client, order_keys_.get());
}

void IbkrHandle::disconnect() {
    log_line("[ibkr] disconnect: setting shutdown flag");
    // Set before the client is dropped, so a thread woken by the closing connection can already
    // see that the end was intended.
    shutdown_->store(true);
    std::shared_ptr<tws::Client> dropped;
    {
        std::lock_guard lock(client_mutex_);
        // The port has to be saved before the slot is emptied, since reconnect_config may run
        // afterwards. A second disconnect finds no client and leaves the saved port alone.
        if (client_ && client_->moved_to_port()) moved_to_port_ = client_->moved_to_port();
        dropped = std::move(client_);
        client_.reset();
    }
    if (dropped) {
        log_line("[ibkr] disconnect: client dropped, subscriptions will unblock");
    } else {
        log_line("[ibkr] disconnect: client already gone");
    }
    // `dropped` goes out of scope here, outside the slot lock: if it was the last holder, the
    // connection closes now.
}

// The inverse of place_order's answer: "Order 17 submitted" gives "17", while "Order 17 cancelled"
// gives nothing.
std::optional<std::string> IbkrHandle::placed_order_id(const std::string& answer) const {
    constexpr std::string_view head = "Order ", tail = " submitted";
    std::string_view text = answer;
    if (!text.starts_with(head) || !text.ends_with(tail)) return std::nullopt;
    // Head and tail can share a space. For "Order submitted" the length 15 - 6 - 10 wraps to the
    // largest size, substr returns "submitted", and the digit check below refuses it.
    text = text.substr(head.size(), text.size() - head.size() - tail.size());
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    return std::string(text);
}

// Measures a full round trip, because a connection can look open while TWS no longer answers.
// Position records that arrive first do not count as the answer and do not extend the limit.
Result<void> IbkrHandle::ping(std::chrono::milliseconds limit) {
    auto client = this->client();
    if (!client) return client.error();
    // The positions route asks the current time ahead of the list; its answer is the ping's.
    auto sub = (*client)->positions();
    if (!sub) return Error::broker("TWS did not take a request: " + sub.error().text());
    const auto end = std::chrono::steady_clock::now() + limit;
    tws::Incoming message;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // With no time left the result is a timeout at once, without another call to next.
        const auto got = left.count() > 0 ? sub->next(left, message) : tws::Subscription::Status::Timeout;
        if (got == tws::Subscription::Status::Timeout) {
            sub->cancel();
            return Error::broker("TWS did not answer within " + std::to_string(limit.count()) + " ms");
        }
        if (got == tws::Subscription::Status::Ended) return Error::broker("the connection to TWS ended");
        if (std::holds_alternative<tws::CurrentTime>(message)) {
            // The positions list itself is not wanted, so the request is cancelled as soon as the
            // time arrives.
            sub->cancel();
            return Result<void>::success();
        }
    }
}

}  // namespace tallyvox::ibkr
