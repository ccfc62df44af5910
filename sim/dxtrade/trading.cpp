/*
 * Turns order requests into entries in per-account books and fills them later against market
 * quotes. Placing or closing only adds an order and pushes the account's order list; cash and
 * positions change when tick asks fill_price for a price and hands it to fill. A cancel can end an
 * order in between, and a rejected order is stored through reject. The books are the shared state:
 * finished orders stay in them, and a position entry exists only while its quantity is not zero.
 */
#include "sim/dxtrade/trading.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <set>

namespace tallyvox::sim {

using nlohmann::json;

namespace {

// The parts of an order request the desk reads; anything malformed is a 400 answer.
struct OrderRequest {
    std::string account, symbol, side, type, tif, effect, request_id;
    double signed_quantity = 0;
    std::optional<double> limit, stop;
};

// Gives nullopt for a missing key and for a value of another type, so the text "12" does not count
// as the number 12.
std::optional<double> number_member(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// A missing key and a non-text value both give an empty string. An accountId sent as the number 42
// therefore ends as an unknown account, not as an exception.
std::string text_member(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Checks only the shape of the request: an object, exactly one leg, a numeric quantity. Whether
// the account, symbol, side, type and prices make sense is left to the callers, which answer such
// cases differently.
std::optional<OrderRequest> read_order(std::string_view body, std::string& why) {
    // With exceptions turned off, bad JSON comes back as a discarded value, which is not an object
    // and so takes the error path below.
    json order = json::parse(body, nullptr, false);
    if (!order.is_object()) {
        why = "Malformed order request";
        return std::nullopt;
    }
    auto legs = order.find("legs");
    // The order of these tests matters: the size and the first element are looked at only once
    // legs is known to be an array.
    if (legs == order.end() || !legs->is_array() || legs->size() != 1 || !(*legs)[0].is_object()) {
        why = "An order needs exactly one leg";
        return std::nullopt;
    }
    const json& leg = (*legs)[0];
    OrderRequest r;
    r.account = text_member(order, "accountId");
    r.symbol = text_member(leg, "symbol");
    r.effect = text_member(leg, "positionEffect");
    r.side = text_member(order, "orderSide");
    r.type = text_member(order, "orderType");
    r.tif = text_member(order, "timeInForce");
    r.request_id = text_member(order, "requestId");
    auto quantity = number_member(order, "quantity");
    if (!quantity) {
        why = "quantity must be a number";
        return std::nullopt;
    }
    // The sign is kept because precheck picks bid or ask by it. place drops it and goes by the
    // side text instead.
    r.signed_quantity = *quantity;
    r.limit = number_member(order, "limitPrice");
    r.stop = number_member(order, "stopPrice");
    return r;
}

json error_body(const std::string& message) { return json{{"message", message}}; }

// Halves round away from zero, so 0.125 becomes 0.13 and -0.125 becomes -0.13.
double round_cents(double v) { return std::round(v * 100) / 100; }

// A whole share count of any size, as digits.
std::string whole_text(double shares) {
    // The largest finite double has 309 digits before the point, so 400 bytes hold any finite
    // value with its terminator. The length n is used unchecked, so a smaller buffer could make it
    // run past the end.
    char buf[400];
    int n = std::snprintf(buf, sizeof buf, "%.0f", shares);
    return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

SimTrading::SimTrading(std::vector<std::string> accounts, double starting_cash) {
    // An account named twice gets one book with the starting cash once, since the cash is assigned
    // and not added.
    for (auto& a : accounts) books_[a].cash = starting_cash;
}

bool SimTrading::has_account(const std::string& account) const { return books_.count(account) != 0; }

void SimTrading::seed_position(const std::string& account, const std::string& symbol, double quantity,
                               double average, int64_t since_ms) {
    auto book = books_.find(account);
    // A zero quantity is refused because the rest of the code takes a position entry to mean that
    // shares are held.
    if (book == books_.end() || quantity == 0) return;
    // Replaces a position already held in the symbol; the two are not averaged.
    book->second.positions[symbol] = SimPosition{quantity, average, since_ms, since_ms};
}

// Four times equity less the gross value of all positions, never below zero. With 100000 cash and
// no positions it is 400000. After buying 1000 shares marked at 50, cash is 50000, equity still
// 100000 and gross 50000, which leaves 350000. Shorts lower equity through their negative quantity
// but add to gross through fabs.
double SimTrading::buying_power(const Book& book, const SimMarket& market) const {
    double equity = book.cash, gross = 0;
    for (const auto& [symbol, p] : book.positions) {
        double mark = market.find(symbol)->mark();
        equity += p.quantity * mark;
        gross += std::fabs(p.quantity) * mark;
    }
    return std::max(0.0, 4 * equity - gross);
}

json SimTrading::metrics_wire(const Book& book, const SimMarket& market) const {
    double equity = book.cash, gross = 0, open_pl = 0;
    for (const auto& [symbol, p] : book.positions) {
        double mark = market.find(symbol)->mark();
        equity += p.quantity * mark;
        gross += std::fabs(p.quantity) * mark;
        // The signed quantity makes this right for shorts as well: -100 shares sold at 20 and
        // marked at 18 give -100 * (18 - 20) = 200 profit.
        open_pl += p.quantity * (mark - p.average);
    }
    // A quarter of gross matches the factor of four in buying_power; changing one without the
    // other would make the reported margin and buying power disagree.
    double margin = 0.25 * gross;
    // Sums are kept at full precision and rounded only here, so rounding errors do not add up over
    // the positions.
    return {{"allMetrics",
             {{"availableFunds", round_cents(equity - margin)},
              {"openPl", round_cents(open_pl)},
              {"equity", round_cents(equity)},
              {"initialMargin", round_cents(margin)},
              {"maintenanceMargin", round_cents(margin)},
              {"netLiquidation", round_cents(equity)},
              {"cashWithoutLoan", round_cents(book.cash)},
              {"stockBuyingPower", round_cents(buying_power(book, market))},
              {"settledFunds", round_cents(book.cash)},
              {"dayClosedPl", round_cents(book.realized)},
              {"dayNetPl", round_cents(book.realized + open_pl)},
              {"dayOpenPl", round_cents(open_pl)}}}};
}

json SimTrading::order_wire(const SimOrder& o) const {
    // The book stores quantity as a magnitude, so the direction is put back here: a SELL of 100 is
    // reported as -100.
    double sign = o.side == "SELL" ? -1 : 1;
    json leg = {{"instrument", o.symbol},
                {"positionEffect", o.effect},
                {"legRatio", 1},
                {"quantity", sign * o.quantity},
                {"filledQuantity", o.filled},
                {"remainingQuantity", o.final() ? 0.0 : o.quantity - o.filled}};
    // Optional values are left out of the JSON when unset, rather than sent as zero, which would
    // read as a real price or time.
    if (o.limit) leg["price"] = *o.limit;
    if (o.filled > 0) leg["averagePrice"] = o.average;
    json wire = {{"account", o.account},
                 {"orderId", o.id},
                 {"orderCode", "SIM-" + std::to_string(o.id)},
                 {"version", o.version},
                 {"clientOrderId", o.request_id},
                 {"legCount", 1},
                 {"type", o.type},
                 {"instrument", o.symbol},
                 {"status", o.status},
                 {"finalStatus", o.final()},
                 {"side", o.side},
                 {"legs", json::array({leg})},
                 {"orderChainId", o.id},
                 {"quantity", sign * o.quantity},
                 {"filledQuantity", o.filled},
                 {"remainingQuantity", o.final() ? 0.0 : o.quantity - o.filled},
                 {"timeInForce", o.tif},
                 {"createdTime", o.created_ms},
                 {"modifiedTime", o.modified_ms}};
    if (o.limit) wire["limitPrice"] = *o.limit;
    if (o.stop) wire["stopPrice"] = *o.stop;
    if (o.filled > 0) wire["averagePrice"] = o.average;
    if (o.last_fill_ms > 0) wire["lastFillTime"] = o.last_fill_ms;
    if (!o.reject_reason.empty()) wire["rejectReason"] = o.reject_reason;
    return wire;
}

// Sends the full order list each time, finished orders included, not just the one that changed.
// The account must have a book, because at throws for an unknown key.
void SimTrading::push_orders(const std::string& account, StreamMessages& out) const {
    json list = json::array();
    for (const auto& o : books_.at(account).orders) list.push_back(order_wire(o));
    out.push_back({"ORDERS", account, std::move(list)});
}

// Pushes the positions and then the metrics computed from the same book and marks, so the two
// messages agree. An account with no positions still sends an empty list, which tells the receiver
// that the last one is gone.
void SimTrading::push_positions(const std::string& account, const SimMarket& market, StreamMessages& out) const {
    const Book& book = books_.at(account);
    json list = json::array();
    for (const auto& [symbol, p] : book.positions) {
        const SimSymbol* s = market.find(symbol);
        list.push_back({{"uid", "POS-" + account + "-" + symbol},
                        {"accountId", account},
                        {"positionKey", {{"instrumentId", s->id}, {"positionCode", std::to_string(s->id)}}},
                        {"quantity", p.quantity},
                        {"cost", round_cents(p.quantity * p.average)},
                        {"costBasis", p.average},
                        {"openCost", round_cents(p.quantity * p.average)},
                        {"marginRate", 0.25},
                        {"time", p.opened_ms},
                        {"modifiedTime", p.modified_ms},
                        {"symbol", symbol}});
    }
    out.push_back({"POSITIONS", account, std::move(list)});
    out.push_back({"ACCOUNT_METRICS", account, metrics_wire(book, market)});
}

// Estimates the effect of an order without storing it or using up an order id. Only the request's
// shape, the account and the symbol are checked, so a good answer here does not mean that place
// will accept the order.
DeskAnswer SimTrading::precheck(std::string_view body, const SimMarket& market) const {
    std::string why;
    auto r = read_order(body, why);
    if (!r) return {400, error_body(why).dump()};
    auto book = books_.find(r->account);
    if (book == books_.end()) return {400, error_body("Unknown account " + r->account).dump()};
    const SimSymbol* s = market.find(r->symbol);
    if (s == nullptr) return {400, error_body("Unknown symbol " + r->symbol).dump()};
    // A limit price wins when given; otherwise a negative quantity is priced at the bid and any
    // other at the ask.
    double price = r->limit.value_or(r->signed_quantity < 0 ? s->bid : s->ask);
    // Negative for both directions. For 100 shares at 50 the effect is -5000, so buying power of
    // 400000 would be reported as 395000.
    double effect = -std::fabs(r->signed_quantity) * price;
    double bp = buying_power(book->second, market);
    return {200, json{{"resultingBP", round_cents(bp + effect)},
                      {"estimatedBPEffect", effect},
                      {"metrics", {{"potentialDayTrader", false}}}}
                     .dump()};
}

// Stores the order as finished, then pushes the order list before the message that gives the
// reason. The account must already have a book, since the lookup below would otherwise create an
// empty one.
void SimTrading::reject(SimOrder order, const std::string& reason, StreamMessages& out) {
    order.status = "REJECTED";
    order.reject_reason = reason;
    // Copied, and the message built, before the order is moved into the book below.
    std::string account = order.account;
    json message = {{"messageCategory", "TRADE_LOG"},
                    {"parametersTO",
                     {{"orderKey", "SIM-" + std::to_string(order.id)},
                      {"symbol", order.symbol},
                      {"orderStatus", "REJECTED"},
                      {"rejectReason", reason}}}};
    books_[account].orders.push_back(std::move(order));
    push_orders(account, out);
    out.push_back({"MESSAGE", account, json::array({message})});
}

// Answers 400 only when the request cannot be read or the account is unknown, and then stores
// nothing. Each later failure still answers 200 with an order id, and the refusal reaches the
// client through the stream.
DeskAnswer SimTrading::place(std::string_view body, SimMarket& market, SimLocates& locates, int64_t now_ms,
                             StreamMessages& out) {
    std::string why;
    auto r = read_order(body, why);
    if (!r) return {400, error_body(why).dump()};
    auto book_it = books_.find(r->account);
    if (book_it == books_.end()) return {400, error_body("Unknown account " + r->account).dump()};
    Book& book = book_it->second;

    SimOrder o;
    // The id is taken before validation, so rejected orders use one up as well.
    o.id = next_order_id_++;
    o.account = r->account;
    o.symbol = r->symbol;
    o.side = r->side;
    o.type = r->type;
    o.tif = r->tif;
    o.effect = r->effect.empty() ? "OPENING" : r->effect;
    o.request_id = r->request_id;
    o.quantity = std::fabs(r->signed_quantity);
    o.limit = r->limit;
    o.stop = r->stop;
    o.created_ms = o.modified_ms = now_ms;
    // Built now because the order is moved away before each return below.
    DeskAnswer accepted{200, json{{"orderId", o.id}, {"requestId", o.request_id}}.dump()};

    static const std::set<std::string> types = {"MARKET", "LIMIT", "STOP_MARKET", "STOP_LIMIT"};
    const SimSymbol* s = market.find(r->symbol);
    std::string reason;
    // Tested first, since the buying power and borrow checks below dereference the symbol; they
    // run only while reason is empty.
    if (s == nullptr) {
        reason = "Unknown symbol " + r->symbol;
    } else if (!(o.quantity > 0) || !std::isfinite(o.quantity)) {
        reason = "Quantity must be greater than zero";
    } else if (std::trunc(o.quantity) != o.quantity) {
        reason = "Fractional shares are not supported";
    } else if (o.side != "BUY" && o.side != "SELL") {
        reason = "Unknown order side " + o.side;
    } else if (!types.count(o.type)) {
        reason = "Unknown order type " + o.type;
    } else if ((o.type == "LIMIT" || o.type == "STOP_LIMIT") && !(o.limit && *o.limit > 0)) {
        // fill_price dereferences the limit and the stop without testing them, so these two checks
        // are what lets a LIMIT or stop order into the book.
        reason = "A limit order needs a positive limit price";
    } else if ((o.type == "STOP_MARKET" || o.type == "STOP_LIMIT") && !(o.stop && *o.stop > 0)) {
        reason = "A stop order needs a positive stop price";
    }
    if (reason.empty()) {
        // The count test avoids inserting an empty position, which operator[] would do for a
        // symbol not held.
        double held = book.positions.count(o.symbol) ? book.positions[o.symbol].quantity : 0;
        double price = o.limit.value_or(o.side == "BUY" ? s->ask : s->bid);
        // Only the part of a sale beyond the long holding is a new short. Holding 300 and selling
        // 500 gives 200; when already short, the full sale counts.
        double new_short = o.side == "SELL" ? std::max(0.0, o.quantity - std::max(0.0, held)) : 0;
        // Shares that merely close a position need no buying power. Buying 500 against a short of
        // 200 opens 300, and only those 300 are priced.
        double opening = o.side == "BUY" ? std::max(0.0, o.quantity - std::max(0.0, -held)) : new_short;
        auto located = locates.available(o.account, o.symbol);
        if (new_short > 0 && !s->easy_to_borrow && static_cast<double>(located) < new_short) {
            reason = o.symbol + " is hard to borrow: short sale of " + whole_text(new_short) +
                     " needs an accepted locate (located " + std::to_string(located) + ")";
        } else if (opening * price > buying_power(book, market)) {
            reason = "Insufficient buying power";
        } else if (new_short > 0 && !s->easy_to_borrow) {
            // Located shares are used up only after the buying power check has passed, so an order
            // refused for lack of funds leaves them available.
            locates.use(o.account, o.symbol, static_cast<int64_t>(new_short));
        }
    }
    if (!reason.empty()) {
        reject(std::move(o), reason, out);
        return accepted;
    }
    // The order is stored as WORKING and nothing fills here; even a market order waits for the
    // next tick.
    book.orders.push_back(std::move(o));
    push_orders(r->account, out);
    return accepted;
}

DeskAnswer SimTrading::cancel(std::string_view account, std::string_view order_chain_id, int64_t now_ms,
                              StreamMessages& out) {
    auto book = books_.find(std::string(account));
    if (book == books_.end()) return {400, error_body("Unknown account " + std::string(account)).dump()};
    int64_t id = 0;
    auto [end, ec] = std::from_chars(order_chain_id.data(), order_chain_id.data() + order_chain_id.size(), id);
    // The whole text must parse as a number. "70001x" stops at the x and an empty text fails
    // outright, so both fall through to the 404 answer.
    bool numeric = ec == std::errc() && end == order_chain_id.data() + order_chain_id.size();
    for (auto& o : book->second.orders) {
        if (!numeric || o.id != id) continue;
        // A filled, cancelled or rejected order cannot change any more, which is reported as 400
        // to tell it apart from an id that was not found.
        if (o.final()) return {400, error_body("Order " + std::to_string(id) + " is already " + o.status).dump()};
        o.status = "CANCELLED";
        o.modified_ms = now_ms;
        // The version goes up with each status change after the order is stored, here and in tick
        // and fill.
        ++o.version;
        push_orders(o.account, out);
        return {200, json{{"orderChainId", id}, {"status", "CANCELLED"}}.dump()};
    }
    return {404, error_body("No order " + std::string(order_chain_id)).dump()};
}

// Adds a MARKET order on the opposite side of the position; the position itself changes only when
// tick fills that order. It does not pass through the checks in place, so neither buying power nor
// locates are consulted.
DeskAnswer SimTrading::close(std::string_view body, const std::string& session_account, SimMarket& market,
                             int64_t now_ms, StreamMessages& out) {
    json request = json::parse(body, nullptr, false);
    auto key = request.is_object() ? request.find("positionKey") : request.end();
    if (!request.is_object() || key == request.end() || !key->is_object()) {
        return {400, error_body("Malformed close request").dump()};
    }
    // The session account is used only when the key is absent. An accountId that is present but
    // not text becomes an empty string and is answered as unknown.
    std::string account = key->contains("accountId") ? text_member(*key, "accountId") : session_account;
    auto book = books_.find(account);
    if (book == books_.end()) return {400, error_body("Unknown account " + account).dump()};
    std::string code = text_member(*key, "positionCode");
    std::string symbol = text_member(*key, "symbol");
    // The position code is the instrument id in text.
    auto pos = book->second.positions.find(symbol);
    const SimSymbol* s = market.find(symbol);
    // Symbol and code must name the same instrument, so a code that does not belong to the symbol
    // is answered 404 even when the symbol is held.
    if (pos == book->second.positions.end() || s == nullptr || std::to_string(s->id) != code) {
        return {404, error_body("No open position " + code + " in " + symbol).dump()};
    }
    SimOrder o;
    o.id = next_order_id_++;
    o.account = account;
    o.symbol = symbol;
    o.side = pos->second.quantity > 0 ? "SELL" : "BUY";
    o.type = "MARKET";
    o.tif = "DAY";
    o.effect = "CLOSING";
    o.request_id = text_member(request, "requestId");
    o.quantity = std::fabs(pos->second.quantity);
    o.created_ms = o.modified_ms = now_ms;
    // Copied rather than moved, because the answer below still reads the order.
    book->second.orders.push_back(o);
    push_orders(account, out);
    return {200, json{{"orderId", o.id}, {"requestId", o.request_id}}.dump()};
}

void SimTrading::history(const std::string& account, StreamMessages& out) const {
    // An unknown account is passed over silently; without the test push_orders would throw.
    if (has_account(account)) push_orders(account, out);
}

// Returns the price at which the order fills now, or nullopt if it must wait. A stop must trigger
// first, and the trigger is remembered on the order. Take a buy STOP_LIMIT with stop 50 and limit
// 50.10: an ask of 50.20 triggers it but is above the limit, and a later ask of 50.05 fills it at
// 50.05.
std::optional<double> SimTrading::fill_price(SimOrder& o, const SimSymbol& s) const {
    bool buy = o.side == "BUY";
    if ((o.type == "STOP_MARKET" || o.type == "STOP_LIMIT") && !o.triggered) {
        if (buy ? s.ask >= *o.stop : s.bid <= *o.stop) o.triggered = true;
        if (!o.triggered) return std::nullopt;
    }
    double touch = buy ? s.ask : s.bid;
    if (o.type == "MARKET" || o.type == "STOP_MARKET") return touch;
    // The limit only decides whether the order fills, not the price: a buy limited to 50.10 with
    // the ask at 50 fills at 50.
    bool crosses = buy ? touch <= *o.limit : touch >= *o.limit;
    if (!crosses) return std::nullopt;
    return touch;
}

// Fills the whole quantity at one price, so there are no partial fills. The position, realized
// profit, cash and the order itself are updated together, and the trade is then printed to the
// market.
void SimTrading::fill(SimOrder& o, double price, SimMarket& market, int64_t now_ms) {
    Book& book = books_[o.account];
    double delta = o.side == "BUY" ? o.quantity : -o.quantity;
    // Creates a zero position when the symbol is not held; the tests on zero below treat that as a
    // fresh opening.
    SimPosition& p = book.positions[o.symbol];
    if (p.quantity == 0) p.opened_ms = now_ms;
    if (p.quantity == 0 || (p.quantity > 0) == (delta > 0)) {
        // Weighted by shares: 100 at 10 plus 300 at 12 gives (1000 + 3600) / 400 = 11.5. For a new
        // position the old weight is zero, so the average is the fill price.
        p.average = (p.average * std::fabs(p.quantity) + price * std::fabs(delta)) / (std::fabs(p.quantity) + std::fabs(delta));
        p.quantity += delta;
    } else {
        double closing = std::min(std::fabs(delta), std::fabs(p.quantity));
        // Profit is booked only on the shares closed. Long 100 at 10 and selling 150 at 12 closes
        // 100 for 200 profit and leaves -50, whose average becomes 12. The last factor turns the
        // sign for shorts, which gain when the price falls.
        book.realized += (price - p.average) * closing * (p.quantity > 0 ? 1 : -1);
        double remaining = p.quantity + delta;
        if (remaining != 0 && (remaining > 0) != (p.quantity > 0)) p.average = price;  // flipped
        p.quantity = remaining;
    }
    p.modified_ms = now_ms;
    // Keeps zero positions out of the map. The reference p is invalid after this, so it must not
    // be read below.
    if (p.quantity == 0) book.positions.erase(o.symbol);
    // A sale has a negative delta and so adds cash, for short sales too.
    book.cash -= delta * price;
    o.filled = o.quantity;
    o.average = price;
    o.status = "FILLED";
    o.last_fill_ms = o.modified_ms = now_ms;
    ++o.version;
    market.print_trade(o.symbol, price, o.quantity, now_ms);
}

void SimTrading::tick(SimMarket& market, int64_t now_ms, StreamMessages& out) {
    for (auto& [account, book] : books_) {
        bool changed = false;
        for (auto& o : book.orders) {
            if (o.final()) continue;
            // Orders become WORKING only after place or close has found their symbol, which is why
            // the result is dereferenced without a test.
            const SimSymbol* s = market.find(o.symbol);
            if (auto price = fill_price(o, *s)) {
                // Changes the order in place and adds none to the list, so the loop over the
                // orders stays valid.
                fill(o, *price, market, now_ms);
                changed = true;
            } else if (o.tif == "IOC" || o.tif == "FOK") {
                // This order type gets one tick to fill. A stop that has not triggered by then is
                // cancelled as well.
                o.status = "CANCELLED";
                o.modified_ms = now_ms;
                ++o.version;
                changed = true;
            }
        }
        if (changed) push_orders(account, out);
        // Held positions are sent on each tick because their marks may have moved. The changed
        // flag covers the tick in which the last position closes, when the list is already empty.
        if (changed || !book.positions.empty()) push_positions(account, market, out);
    }
}

}  // namespace tallyvox::sim
