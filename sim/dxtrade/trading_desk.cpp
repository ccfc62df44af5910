/*
 * Routes REST requests to the market, trading and locate parts and publishes the stream messages
 * they produce. Each public entry point takes the mutex before touching shared state; answer and
 * tick collect messages in a local list under the lock and publish them after releasing it. A
 * scripted answer for a path is used before normal routing. Time enters through the options'
 * clock, read once per request or tick and passed down.
 */
#include "sim/dxtrade/trading_desk.hpp"

namespace tallyvox::sim {

using nlohmann::json;

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Turns plus signs into spaces and %XX into one byte, so %41 gives 4 * 16 + 1 = 65, the letter A.
// A percent sign without two hex digits after it, as in "%4" at the end or "%zz", is kept as it
// stands.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out.push_back(' ');
        } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The first entry wins when a key is repeated. The pointer refers into the query list and is valid
// only as long as that list.
const std::string* query_value(const std::vector<std::pair<std::string, std::string>>& query, const char* key) {
    for (const auto& [k, v] : query) {
        if (k == key) return &v;
    }
    return nullptr;
}

// The symbols of a subscription list: texts, or depth entries {"symbol":..}.
std::vector<std::string> symbols_of(const json& body, const char* key) {
    std::vector<std::string> out;
    auto it = body.is_object() ? body.find(key) : body.end();
    if (!body.is_object() || it == body.end() || !it->is_array()) return out;
    for (const auto& entry : *it) {
        if (entry.is_string()) out.push_back(entry.get<std::string>());
        if (entry.is_object() && entry.contains("symbol") && entry["symbol"].is_string()) {
            out.push_back(entry["symbol"].get<std::string>());
        }
    }
    return out;
}

DeskAnswer json_error(int status, const std::string& message) { return {status, json{{"message", message}}.dump()}; }

}  // namespace

// Splits on & and = before decoding, so an encoded %26 or %3D stays part of its key or value.
// Empty parts are dropped and a key without = gets an empty value: "a=1&&b" gives a with "1" and b
// with "".
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view part = query.substr(0, amp);
        if (!part.empty()) {
            size_t eq = part.find('=');
            out.emplace_back(percent_decode(part.substr(0, eq)),
                             eq == std::string_view::npos ? std::string() : percent_decode(part.substr(eq + 1)));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

// The members after options_ are built from it and not from the parameter, which has been moved
// from by then. options_ must therefore be declared before them in the class.
SimTradingDesk::SimTradingDesk(Options options, Publish publish)
    : options_(std::move(options)),
      publish_(std::move(publish)),
      market_(options_.universe.empty() ? SimMarket(options_.seed) : SimMarket(options_.universe, options_.seed)),
      trading_(options_.accounts),
      locates_(options_.offer_ttl_ms) {
    market_.set_drift(options_.drift);
}

void SimTradingDesk::sync_quotes(const std::map<std::string, std::pair<double, double>>& quotes) {
    std::lock_guard lock(mutex_);
    int64_t now = options_.clock();
    for (const auto& [symbol, quote] : quotes) {
        const SimSymbol* s = market_.find(symbol);
        // Unknown symbols and unchanged quotes are skipped, so repeating the same quotes prints no
        // trades.
        if (s == nullptr || (s->bid == quote.first && s->ask == quote.second)) continue;
        // A moved quote prints a market trade on the side it moved to.
        bool up = quote.second > s->ask;
        // The direction is worked out before this call, while the old ask can still be read. If
        // the ask rises from 10.02 to 10.05, the trade prints at 10.05; if it falls or only the
        // bid moves, the trade prints at the bid. A quote the market refuses prints nothing.
        if (!market_.set_quote(symbol, quote.first, quote.second)) continue;
        market_.print_trade(symbol, up ? quote.second : quote.first, 100, now);
    }
}

void SimTradingDesk::seed_position(const std::string& account, const std::string& symbol, double quantity,
                                   double average, int64_t since_ms) {
    std::lock_guard lock(mutex_);
    trading_.seed_position(account, symbol, quantity, average, since_ms);
}

void SimTradingDesk::script(std::string path, DeskAnswer answer) {
    std::lock_guard lock(mutex_);
    // Answers for one path queue up and are handed out in the order they were added.
    scripts_[std::move(path)].push_back(std::move(answer));
}

bool SimTradingDesk::set_quote(std::string_view symbol, double bid, double ask) {
    std::lock_guard lock(mutex_);
    return market_.set_quote(symbol, bid, ask);
}

// Gives nullopt when no route matches, which differs from a matched route that itself answers 404,
// such as an unknown instrument.
std::optional<DeskAnswer> SimTradingDesk::answer(std::string_view method, std::string_view target,
                                                 std::string_view body, const std::string& session_account) {
    size_t q = target.find('?');
    std::string_view path = target.substr(0, q);
    auto query = parse_query(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
    StreamMessages out;
    bool matched = true;
    DeskAnswer result;
    {
        std::lock_guard lock(mutex_);
        auto scripted = scripts_.find(std::string(path));
        // Scripts are matched on the path alone, without method or query. Each is used once and
        // replaces the real handling, so a scripted order placement leaves the books untouched.
        // When the queue is empty, normal routing resumes.
        if (scripted != scripts_.end() && !scripted->second.empty()) {
            DeskAnswer canned = std::move(scripted->second.front());
            scripted->second.pop_front();
            return canned;
        }
        result = route(method, path, query, body, session_account, options_.clock(), out, matched);
    }
    // Published outside the lock, so a callback that calls the desk again does not wait for a
    // mutex its own thread holds.
    for (const auto& m : out) publish_(m);
    if (!matched) return std::nullopt;
    return result;
}

DeskAnswer SimTradingDesk::route(std::string_view method, std::string_view path,
                                 const std::vector<std::pair<std::string, std::string>>& query,
                                 std::string_view body, const std::string& session_account, int64_t now,
                                 StreamMessages& out, bool& matched) {
    // Static because the lambda returns a reference, which must outlive the call when a parameter
    // is missing. Handlers thus see a missing parameter and an empty one alike.
    static const std::string empty;
    auto value = [&](const char* key) -> const std::string& {
        const std::string* v = query_value(query, key);
        return v != nullptr ? *v : empty;
    };
    if (method == "POST" && path == "/api/prospectiveMetrics/orders/single") return trading_.precheck(body, market_);
    if (method == "POST" && path == "/api/orders/single") return trading_.place(body, market_, locates_, now, out);
    if (method == "DELETE" && path == "/api/orders/cancel") {
        return trading_.cancel(value("accountId"), value("orderChainId"), now, out);
    }
    if (method == "POST" && path == "/api/positions/close") {
        return trading_.close(body, session_account, market_, now, out);
    }
    if (method == "POST" && path == "/api/orders/historyToOrders") {
        // The orders travel over the stream; the REST answer has an empty body.
        trading_.history(session_account, out);
        return {200, ""};
    }
    if (method == "GET" && path == "/api/suggest/multiasset") {
        json suggests = json::array();
        for (const SimSymbol* s : market_.search(value("text"))) suggests.push_back(market_.suggest_wire(*s));
        return {200, json{{"root", {{"suggests", suggests}}}}.dump()};
    }
    if (method == "GET" && path == "/api/instruments/info") {
        const SimSymbol* s = market_.find(value("symbol"));
        if (s == nullptr) return {404, "Instrument not found: " + value("symbol")};
        return {200, market_.instrument_wire(*s).dump()};
    }
    if (method == "PUT" && path == "/api/instruments/subscribeInstrumentSymbols") {
        json wanted = json::parse(body, nullptr, false);
        json list = json::array();
        for (const auto& symbol : symbols_of(wanted, "instruments")) {
            // Unknown symbols are left out without an error, and if none is known no message is
            // sent at all.
            if (const SimSymbol* s = market_.find(symbol)) list.push_back(market_.instrument_wire(*s));
        }
        if (!list.empty()) out.push_back({"INSTRUMENTS", std::nullopt, list});
        return {200, ""};
    }
    if (method == "PUT" && (path == "/api/marketdata" || path == "/api/marketdepth" || path == "/api/timeandsale")) {
        json request = json::parse(body, nullptr, false);
        if (!request.is_object()) return json_error(400, "Malformed subscription");
        auto& set = path == "/api/marketdata" ? quotes_ : path == "/api/marketdepth" ? depth_ : time_and_sales_;
        // Removals run before additions, so a symbol in both lists ends up subscribed.
        for (const auto& s : symbols_of(request, "symbolsToRemove")) set.erase(s);
        for (const auto& s : symbols_of(request, "symbolsToAdd")) {
            // Only symbols the market finds may enter the sets, because subscribed_data
            // dereferences the lookup without a test.
            if (market_.find(s) != nullptr) set.insert(s);
        }
        // A new subscriber sees the current picture at once.
        subscribed_data(now, out);
        return {200, ""};
    }
    std::string account = value("accountId");
    if (method == "POST" && path == "/api/shortlocate/issue") {
        return locates_.issue(account, value("symbol"), value("quantity"), market_, now, out);
    }
    if (method == "POST" && path == "/api/shortlocate/accept") {
        return locates_.accept(account, value("shortLocateOrderId"), now, out);
    }
    if (method == "POST" && path == "/api/shortlocate/decline") {
        return locates_.decline(account, value("locateId"), now, out);
    }
    // Reached only when no route above has returned; answer then discards this result.
    matched = false;
    return {404, ""};
}

// Builds messages for all current subscriptions, not only those just added. Quotes and trades are
// each gathered into one message, while each depth symbol gets its own.
void SimTradingDesk::subscribed_data(int64_t now, StreamMessages& out) {
    json quotes = json::array();
    for (const auto& symbol : quotes_) quotes.push_back(market_.quote_wire(*market_.find(symbol), now));
    if (!quotes.empty()) out.push_back({"QUOTE", std::nullopt, quotes});
    for (const auto& symbol : depth_) out.push_back({"LADDER", std::nullopt, market_.ladder_wire(*market_.find(symbol))});
    json tape = json::array();
    // Trades are taken for all symbols and those without a subscriber are dropped here.
    for (auto& [symbol, trades] : market_.take_new_trades()) {
        if (!time_and_sales_.count(symbol)) continue;
        json list = json::array();
        for (const auto& t : trades) {
            list.push_back({{"time", t.time_ms}, {"price", t.price}, {"size", t.size}, {"exchangeCode", t.exchange},
                            {"type", "TRADE"}});
        }
        tape.push_back({{"symbol", symbol}, {"list", list}});
    }
    if (!tape.empty()) out.push_back({"TIME_AND_SALE", std::nullopt, tape});
}

void SimTradingDesk::tick() {
    StreamMessages out;
    {
        std::lock_guard lock(mutex_);
        int64_t now = options_.clock();
        // The order matters: quotes move first, so locates and fills work with the new prices, and
        // subscribed data comes last, after the fills have printed their trades.
        market_.step(now);
        locates_.tick(market_, now, out);
        trading_.tick(market_, now, out);
        subscribed_data(now, out);
    }
    for (const auto& m : out) publish_(m);
}

}  // namespace tallyvox::sim
