/*
 * Holds the quote, depth and trade requests at TWS and turns what arrives on one shared stream
 * into broker events. A feed is made by open, reads on its own thread after start, and is ended by
 * stop or its destructor. Callers change the wanted symbols from their threads while the reader
 * handles messages, so mutex_ guards the request tables on both sides. requests_ leads from a
 * request id to its kind and symbol, and a map per kind leads back; both must change together.
 * Requests lost at TWS, halted or refused as live data are asked for again from the reader thread.
 */
#include "core/ibkr/market_data_feed.hpp"

#include <algorithm>
#include <iterator>

#include "core/ascii_case.hpp"
#include "core/debug.hpp"

namespace tallyvox::ibkr {

namespace {

// TWS refuses live top of book with these when the account has no live subscription; the
// symbol is asked for again as delayed data.
constexpr int kLiveDataRefusals[] = {
    354,    // requested market data is not subscribed
    10089,  // requested market data requires additional subscription for API
    10168,  // requested market data is not subscribed; delayed market data is not enabled
};
bool refuses_live_data(int code) {
    return std::find(std::begin(kLiveDataRefusals), std::end(kLiveDataRefusals), code) != std::end(kLiveDataRefusals);
}

// Notices about a market-data request after which its data keeps coming: the request stays
// (and stays held at TWS, so it must not be forgotten here).
constexpr int kMarketDataWarnings[] = {
    10090,  // part of the requested market data is not subscribed
    10091,  // part of the requested market data requires additional subscription for API
};
bool keeps_request(int code) {
    return tws::is_warning_code(code) ||
           std::find(std::begin(kMarketDataWarnings), std::end(kMarketDataWarnings), code) !=
               std::end(kMarketDataWarnings);
}

// Depth data was reset: the book is emptied and the updates that follow rebuild it.
constexpr int kDepthReset = 317;
// Depth data was halted: TWS sends no more until the book is asked for again.
constexpr int kDepthHalted = 316;

// The names stand in the numeric order of Kind, which callers cast to an index; a new kind needs
// its name at the same place.
const char* kind_name(int kind) {
    static const char* names[] = {"quotes", "depth", "trades"};
    return names[kind];
}

}  // namespace

// The stream is taken before the feed exists, so a failure returns the error and no feed. Nothing
// is read until start.
Result<std::unique_ptr<MarketDataFeed>> MarketDataFeed::open(std::shared_ptr<tws::Client> client,
                                                             MarketDataOptions options) {
    auto stream = client->market_data_stream();
    if (!stream) return stream.error();
    return std::unique_ptr<MarketDataFeed>(new MarketDataFeed(std::move(client), std::move(*stream), options));
}

MarketDataFeed::MarketDataFeed(std::shared_ptr<tws::Client> client, tws::Subscription stream,
                               MarketDataOptions options)
    : client_(std::move(client)), stream_(std::move(stream)), options_(options) {}

// The thread uses this object's members, so it must be joined before they are destroyed.
MarketDataFeed::~MarketDataFeed() { stop(); }

// The feed holds the client only weakly and does not keep the connection alive. The pointer
// returned here keeps it alive for the length of one call.
Result<std::shared_ptr<tws::Client>> MarketDataFeed::client() const {
    auto client = client_.lock();
    if (!client) return Error::broker("IBKR client disconnected");
    return client;
}

// A second call while a thread is held does nothing, so there is one reader at most.
void MarketDataFeed::start(Sender<BrokerEvent> events) {
    if (thread_.joinable()) return;
    thread_ = std::thread([this, events = std::move(events)]() mutable { run(std::move(events)); });
}

// The reader notices the flag after at most one poll slice of waiting. Do not call this with
// mutex_ held: the reader may need it to finish its turn, and the join would never return. The
// thread id test keeps the reader from joining itself.
void MarketDataFeed::stop() {
    stopping_ = true;
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void MarketDataFeed::run(Sender<BrokerEvent> events) {
    tws::Incoming message;
    uint64_t lost_seen = 0;
    // Starts from the current count, so losses from before this thread began do not cause a new
    // round of requests.
    if (auto c = client()) lost_seen = (*c)->subscriptions_lost();
    while (!stopping_) {
        // Checked on each turn, also when no message comes. Several losses between two turns cause
        // one round; the count is stored before asking, so a loss during the round causes another.
        if (auto c = client(); c && (*c)->subscriptions_lost() != lost_seen) {
            lost_seen = (*c)->subscriptions_lost();
            std::lock_guard lock(mutex_);
            request_all_again(events);
        }
        // Waits without the lock, so callers can change subscriptions while the market is quiet.
        const auto got = stream_.next(options_.poll_slice, message);
        if (got == tws::Subscription::Status::Ended) break;
        // A timeout only gives the loop a chance to look at stopping_ and the loss count again.
        if (got == tws::Subscription::Status::Timeout) continue;
        std::lock_guard lock(mutex_);
        handle(message, events);
        if (!events.receiver_alive()) break;
    }
    log_line("[ibkr] market data thread exited");
}

// Runs with mutex_ held, as the request tables are read and changed here.
void MarketDataFeed::handle(tws::Incoming& message, Sender<BrokerEvent>& events) {
    // Gives null for an id no longer held or held for another kind. Data still on its way when a
    // request was cancelled is dropped this way.
    auto symbol_of = [&](int req_id, Kind kind) -> const std::string* {
        auto it = requests_.find(req_id);
        return it != requests_.end() && it->second.kind == kind ? &it->second.symbol : nullptr;
    };
    if (const auto* tick = std::get_if<tws::TickPrice>(&message)) {
        if (const auto* symbol = symbol_of(tick->req_id, Kind::Quotes)) {
            if (auto q = quote_change(*symbol, *tick, delayed_.count(tick->req_id) > 0)) {
                events.send(events::PriceUpdate{std::move(*q)});
            }
        }
    } else if (const auto* size = std::get_if<tws::TickSize>(&message)) {
        if (const auto* symbol = symbol_of(size->req_id, Kind::Quotes)) {
            if (auto q = quote_change(*symbol, *size, delayed_.count(size->req_id) > 0)) {
                events.send(events::PriceUpdate{std::move(*q)});
            }
        }
    } else if (const auto* type = std::get_if<tws::MarketDataType>(&message)) {
        if (const auto* symbol = symbol_of(type->req_id, Kind::Quotes)) {
            const bool delayed = is_delayed_type(type->type);
            // Remembered per request, because later price and size ticks take their delayed mark
            // from this set.
            if (delayed) delayed_.insert(type->req_id); else delayed_.erase(type->req_id);
            PriceQuote q;
            q.symbol = *symbol;
            q.delayed = delayed;
            // Carries only the symbol and the mark, so the change shows without waiting for a
            // price.
            events.send(events::PriceUpdate{std::move(q)});
        }
    } else if (const auto* row = std::get_if<tws::DepthRow>(&message)) {
        if (const auto* symbol = symbol_of(row->req_id, Kind::Depth)) {
            auto book = books_.find(row->req_id);
            // The full book is sent, and only when the row was applied.
            if (book != books_.end() && book->second.apply(*row)) events.send(book->second.levels(*symbol));
        }
    } else if (const auto* trade = std::get_if<tws::TickByTick>(&message)) {
        if (const auto* symbol = symbol_of(trade->req_id, Kind::Trades)) {
            if (auto t = trade_from_tick(*symbol, *trade)) events.send(std::move(*t));
        }
    } else if (const auto* notice = std::get_if<tws::ErrorNotice>(&message)) {
        handle_notice(*notice, events);
    }
}

void MarketDataFeed::handle_notice(const tws::ErrorNotice& notice, Sender<BrokerEvent>& events) {
    auto it = requests_.find(static_cast<int>(notice.id));
    if (it == requests_.end()) return;
    // A copy, because the entry is erased below while its symbol and kind are still needed.
    const Request request = it->second;
    if (request.kind == Kind::Quotes && notice.code == 10167) {
        // Live data is not permitted; delayed ticks follow on the same request.
        delayed_.insert(it->first);
        PriceQuote q;
        q.symbol = request.symbol;
        q.delayed = true;
        events.send(events::PriceUpdate{std::move(q)});
        return;
    }
    if (request.kind == Kind::Depth && notice.code == kDepthReset) {
        auto book = books_.find(it->first);
        if (book != books_.end()) {
            // The request itself stays; the empty book is sent at once so that no old levels
            // remain on screen.
            book->second.clear();
            events.send(book->second.levels(request.symbol));
        }
        return;
    }
    if (keeps_request(notice.code)) return;
    if (request.kind == Kind::Depth && notice.code == kDepthHalted) {
        log_line("[ibkr] depth for " + request.symbol + " halted by TWS (316); asking again");
        if (auto book = books_.find(it->first); book != books_.end()) {
            book->second.clear();
            events.send(book->second.levels(request.symbol));
        }
        // Cancelling must come first. A new request overwrites the symbol's id, and a later cancel
        // would then end the new request instead of the halted one.
        cancel(Kind::Depth, request.symbol);
        if (auto again = this->request(Kind::Depth, request.symbol); !again) log_line("[ibkr] " + again.error().text());
        return;
    }
    // Anything else ends the request.
    const auto kind = static_cast<int>(request.kind);
    log_line("[ibkr] " + std::string(kind_name(kind)) + " for " + request.symbol + " ended by TWS notice " +
             std::to_string(notice.code) + ": " + notice.message);
    // TWS has already ended the request, so no cancel is sent. The symbol must leave its kind's
    // map too, or sync_quotes would take it as still held and not ask again.
    requests_.erase(it);
    delayed_.erase(static_cast<int>(notice.id));
    books_.erase(static_cast<int>(notice.id));
    ids_of(request.kind).erase(request.symbol);
    // Each refused symbol is asked for again (once) after the connection asked for delayed
    // data: requests already on their way when the first refusal came are refused too.
    if (request.kind == Kind::Quotes && refuses_live_data(notice.code)) {
        if (!asked_delayed_) {
            auto client = this->client();
            if (!client) return;
            // Must go out before the symbol is asked for again, because the data type applies to
            // requests that follow it.
            if (auto r = (*client)->request_market_data_type(3); !r) {
                log_line("[ibkr] delayed market data could not be asked for: " + r.error().text());
                return;
            }
            // Set only once the request was sent, so after a failure the next refusal tries again.
            asked_delayed_ = true;
        }
        // Stops an endless exchange of request and refusal: the first 354 for a symbol leads to
        // one more request, a second leaves it dropped. The retry goes through sync_quotes, so a
        // symbol nobody wants any more is not asked for.
        if (!refused_live_.insert(request.symbol).second) return;
        log_line("[ibkr] no live market data for " + request.symbol + "; asking for delayed data");
        (void)sync_quotes();
    }
}

std::map<std::string, int>& MarketDataFeed::ids_of(Kind kind) {
    switch (kind) {
        case Kind::Quotes: return quote_ids_;
        case Kind::Depth: return depth_ids_;
        case Kind::Trades: break;
    }
    return trade_ids_;
}

// The caller holds mutex_ and has checked that the symbol is not held for this kind; otherwise the
// old id would be overwritten and could no longer be cancelled by symbol.
Result<void> MarketDataFeed::request(Kind kind, const std::string& symbol) {
    auto client = this->client();
    if (!client) return client.error();
    tws::StockContract contract{symbol};
    // Only a starting value, replaced by the case that runs.
    Result<int> id = Error::broker("no request");
    switch (kind) {
        case Kind::Quotes: id = (*client)->request_quotes(contract); break;
        case Kind::Depth: id = (*client)->request_depth(contract, options_.depth_rows, options_.smart_depth); break;
        case Kind::Trades: id = (*client)->request_trades(contract); break;
    }
    if (!id) return Error::broker("Failed to request " + std::string(kind_name(static_cast<int>(kind))) + " for " +
                                  symbol + ": " + id.error().text());
    // Data may arrive before this entry is made, but the reader needs mutex_ to handle it and so
    // finds the id known.
    requests_[*id] = Request{kind, symbol};
    if (kind == Kind::Depth) books_.emplace(*id, DepthBook(options_.depth_rows));
    auto& ids = ids_of(kind);
    ids[symbol] = *id;
    return {};
}

// Forgets the request here before telling TWS, so its late data is ignored even if the cancel
// fails. A symbol that is not held is skipped.
void MarketDataFeed::cancel(Kind kind, const std::string& symbol) {
    auto& ids = ids_of(kind);
    auto it = ids.find(symbol);
    if (it == ids.end()) return;
    const int id = it->second;
    ids.erase(it);
    requests_.erase(id);
    delayed_.erase(id);
    books_.erase(id);
    auto client = this->client();
    if (!client) return;  // the connection is gone, and every request with it
    Result<void> sent;
    switch (kind) {
        case Kind::Quotes: sent = (*client)->cancel_quotes(id); break;
        // The smart-depth setting must be the one the request was made with.
        case Kind::Depth: sent = (*client)->cancel_depth(id, options_.smart_depth); break;
        case Kind::Trades: sent = (*client)->cancel_trades(id); break;
    }
    if (!sent) log_line("[ibkr] cancelling " + std::string(kind_name(static_cast<int>(kind))) + " for " + symbol +
                        " failed: " + sent.error().text());
}

// Every request gets a new id. The old ones are not cancelled, since TWS no longer has them.
void MarketDataFeed::request_all_again(Sender<BrokerEvent>& events) {
    // Collected first, because request() fills the same tables that are cleared below.
    std::vector<Request> held;
    for (const auto& [id, r] : requests_) {
        held.push_back(r);
        // TWS's books are gone with its data: the screen shows them empty until rows come again.
        if (r.kind == Kind::Depth) events.send(DepthBook(options_.depth_rows).levels(r.symbol));
    }
    requests_.clear();
    quote_ids_.clear();
    depth_ids_.clear();
    trade_ids_.clear();
    delayed_.clear();
    books_.clear();
    log_line("[ibkr] TWS lost its market data (1101): asking again for " + std::to_string(held.size()) +
             " subscriptions");
    for (const auto& r : held) {
        // One failure is logged and the rest still go out. A quote that failed has no id and is
        // tried again at the next sync_quotes.
        if (auto sent = request(r.kind, r.symbol); !sent) log_line("[ibkr] " + sent.error().text());
    }
}

// Brings the held quotes in line with the page's and the positions' symbols together. With page A,
// B, positions B, C and held A, D, it cancels D and requests B and C.
Result<void> MarketDataFeed::sync_quotes() {
    std::set<std::string> wanted = page_quotes_;
    wanted.insert(position_quotes_.begin(), position_quotes_.end());
    // Gathered in a list first, because cancel erases from the map being walked.
    std::vector<std::string> dropped;
    for (const auto& [symbol, id] : quote_ids_) {
        if (!wanted.count(symbol)) dropped.push_back(symbol);
    }
    // Done before the new requests, so that the market data lines these symbols used at TWS can be
    // used again.
    for (const auto& symbol : dropped) cancel(Kind::Quotes, symbol);
    Result<void> result;
    for (const auto& symbol : wanted) {
        if (quote_ids_.count(symbol)) continue;
        // The first error is returned, but the remaining symbols are still asked for.
        if (auto r = request(Kind::Quotes, symbol); !r && result) result = r;
    }
    return result;
}

namespace {

// Drops empty names and merges spellings: "abc", "ABC" and "" give just "ABC".
std::set<std::string> symbols_of(const std::vector<std::string>& list) {
    std::set<std::string> out;
    for (const auto& s : list) {
        if (!s.empty()) out.insert(ascii_upper(s));
    }
    return out;
}

}  // namespace

// Replaces the page's whole list; symbols of open positions stay. The same list again still runs
// the sync, which retries symbols without a request.
Result<void> MarketDataFeed::want_quotes(const std::vector<std::string>& symbols) {
    std::lock_guard lock(mutex_);
    page_quotes_ = symbols_of(symbols);
    return sync_quotes();
}

Result<void> MarketDataFeed::hold_position_quotes(const std::vector<std::string>& symbols) {
    std::lock_guard lock(mutex_);
    auto held = symbols_of(symbols);
    // An unchanged set returns without looking at the requests, so repeated position updates cost
    // nothing at TWS.
    if (held == position_quotes_) return {};
    position_quotes_ = std::move(held);
    return sync_quotes();
}

// Takes additions and removals, not a full list as want_quotes does. Removals go first, so a
// symbol in both lists is cancelled and asked for anew. Adding one already held does nothing, and
// the first error is returned after all were tried.
Result<void> MarketDataFeed::change(Kind kind, const std::vector<std::string>& add,
                                    const std::vector<std::string>& remove) {
    std::lock_guard lock(mutex_);
    for (const auto& symbol : symbols_of(remove)) cancel(kind, symbol);
    Result<void> result;
    for (const auto& symbol : symbols_of(add)) {
        if (ids_of(kind).count(symbol)) continue;
        if (auto r = request(kind, symbol); !r && result) result = r;
    }
    return result;
}

Result<void> MarketDataFeed::change_depth(const std::vector<std::string>& add, const std::vector<std::string>& remove) {
    return change(Kind::Depth, add, remove);
}

Result<void> MarketDataFeed::change_trades(const std::vector<std::string>& add, const std::vector<std::string>& remove) {
    return change(Kind::Trades, add, remove);
}

}  // namespace tallyvox::ibkr
