// From a stream envelope to a DxTradeMessage.
#include <array>
#include <string_view>
#include <utility>

#include "core/debug.hpp"
#include "core/dxtrade/protocol/messages.hpp"
#include "core/dxtrade/mapping/short_locate.hpp"
#include "core/dxtrade/protocol/wire_fields.hpp"

namespace tallyvox::dxtrade {

namespace {

using Variant = decltype(DxTradeMessage::value);
// Fills `out` from the body; false when the body does not fit (the message becomes Unknown).
using Decoder = bool (*)(const Json& body, const std::string& account, Variant& out);

// Runs `decode_one` on each element in order and stops at the first one it refuses, so a later
// element is never looked at after a failure. An empty array succeeds without a call; a value that
// is not an array fails.
template <class F>
bool each(const Json& list, F&& decode_one) {
    if (!list.is_array()) return false;
    for (const Json& element : list) {
        if (!decode_one(element)) return false;
    }
    return true;
}

// One unreadable record refuses the whole list. `out` may then already hold the records before it,
// which is harmless because the callers pass a field of a local message and drop that message on
// failure.
template <class T>
bool record_list(const Json& body, std::vector<T>& out) {
    if (!body.is_array()) return false;
    out.reserve(body.size());
    for (const Json& element : body) {
        auto r = wire::read_record<T>(element);
        if (!r) return false;
        out.push_back(std::move(r).value());
    }
    return true;
}

// The slot is appended before it is read, so a refused element leaves an extra entry behind;
// callers must discard `out` when this returns false.
bool text_list(const Json& list, std::vector<std::string>& out) {
    return each(list, [&](const Json& v) { return wire::read_text(v, out.emplace_back()); });
}

bool text_map(const Json& object, std::map<std::string, std::string>& out) {
    if (!object.is_object()) return false;
    for (const auto& [key, value] : object.items()) {
        if (!wire::read_text(value, out[key])) return false;
    }
    return true;
}

// The reads share `ok`, which is only looked at on return, so `out` can be partly filled when the
// result is false.
bool account(const Json& value, DxTradeAccount& out) {
    bool ok = true;
    wire::Fields f(value, ok);
    if (const Json* id = f.present("id")) out.id = *id;
    out.accountCode = f.opt_text("accountCode");
    out.paperMoney = f.opt_boolean("paperMoney");
    out.cashType = f.opt_text("cashType");
    if (const Json* types = f.find("tradeAssetTypes")) {
        // `emplace()` sets the optional before reading, so an empty array gives a present but
        // empty list, while an absent key leaves the field unset.
        if (!text_list(*types, out.tradeAssetTypes.emplace())) return false;
    }
    out.currency = f.opt_text("currency");
    return ok;
}

// Both parts are optional: a body with neither key still decodes, to a message with no accounts in
// it. A single bad account in either part refuses the whole message.
bool accounts(const Json& body, const std::string&, Variant& out) {
    message::Accounts m;
    bool ok = true;
    wire::Fields f(body, ok);
    if (const Json* current = f.find("currentAccount")) {
        if (!account(*current, m.current.emplace())) return false;
    }
    if (const Json* available = f.find("availableAccounts")) {
        if (!each(*available, [&](const Json& v) { return account(v, m.available.emplace_back()); })) return false;
    }
    // Covers only the reads made on `body` itself; `account` keeps its own flag and reports
    // through its return value. `out` is assigned after this check, so a refused body leaves it
    // untouched.
    if (!ok) return false;
    out = std::move(m);
    return true;
}

// Returns true for every body. When the body is not an object, or its accountId is neither text
// nor number, `account_id` keeps its default and the message still counts as an account switch
// rather than Unknown.
bool account_switched(const Json& body, const std::string&, Variant& out) {
    message::AccountSwitched m;
    if (body.is_object()) {
        auto it = body.find("accountId");
        if (it != body.end() && (it->is_string() || it->is_number())) m.account_id = value_to_string(*it);
    }
    out = std::move(m);
    return true;
}

// The account comes from the envelope, not from the body. Unlike the optional keys elsewhere, a
// missing allMetrics refuses the message.
bool account_metrics(const Json& body, const std::string& account, Variant& out) {
    bool ok = true;
    wire::Fields f(body, ok);
    const Json* all = f.find("allMetrics");
    if (!ok || !all) return false;
    auto metrics = wire::read_record<AccountMetrics>(*all);
    if (!metrics) return false;
    out = message::AccountMetrics{account, std::move(metrics).value()};
    return true;
}

bool orders(const Json& body, const std::string& account, Variant& out) {
    message::Orders m{account, {}};
    if (!record_list(body, m.orders)) return false;
    // Runs after the whole list has been read, so the defaults are derived from complete records;
    // the envelope's account goes to those orders that name none.
    for (Order& o : m.orders) fill_in_order(o, account);
    out = std::move(m);
    return true;
}

bool positions(const Json& body, const std::string& account, Variant& out) {
    message::Positions m{account, {}};
    if (!record_list(body, m.positions)) return false;
    out = std::move(m);
    return true;
}

bool instruments(const Json& body, const std::string&, Variant& out) {
    message::Instruments m;
    if (!record_list(body, m.instruments)) return false;
    out = std::move(m);
    return true;
}

// `ok` is declared outside the lambda and shared by all elements, so one field of the wrong kind
// refuses the whole message. An element that merely lacks a symbol is skipped, and the rest are
// kept.
bool quotes(const Json& body, const std::string&, Variant& out) {
    message::Quotes m;
    bool ok = true;
    // An upper bound, since elements without a symbol add nothing.
    if (body.is_array()) m.quotes.reserve(body.size());
    bool fits = each(body, [&](const Json& v) {
        wire::Fields f(v, ok);
        auto symbol = f.opt_text("symbol");
        PriceQuote q;
        q.bid = f.opt_number("bid");
        q.ask = f.opt_number("ask");
        q.last = f.opt_number("markPrice");
        q.timestamp = f.opt_integer("date");
        if (ok && symbol) {
            q.symbol = std::move(*symbol);
            m.quotes.push_back(std::move(q));
        }
        return ok;
    });
    if (!fits) return false;
    out = std::move(m);
    return true;
}

bool trades(const Json& body, const std::string&, Variant& out) {
    message::Trades m;
    bool ok = true;
    bool fits = each(body, [&](const Json& v) {
        wire::Fields f(v, ok);
        auto symbol = f.opt_text("symbol");
        PriceQuote q;
        q.last = f.opt_number("last");
        q.volume = f.opt_integer("volume");
        // The result is dropped on purpose: the read is there only so that a quantity of the wrong
        // kind clears `ok`. The same goes for lastDirection below.
        f.opt_integer("quantity");
        q.timestamp = f.opt_integer("time");
        f.opt_integer("lastDirection");
        if (ok && symbol) {
            q.symbol = std::move(*symbol);
            m.quotes.push_back(std::move(q));
        }
        return ok;
    });
    if (!fits) return false;
    out = std::move(m);
    return true;
}

// Checked against its shape, but a summary changes no price.
bool summaries(const Json& body, const std::string&, Variant& out) {
    bool ok = true;
    bool fits = each(body, [&](const Json& v) {
        wire::Fields f(v, ok);
        f.opt_text("symbol");
        for (const char* key : {"dayHigh", "dayLow", "dayOpen", "dayClosePrice", "prevDayClose"}) {
            std::optional<double> ignored;
            // An absent price passes. One that is present must convert, or `ok` is cleared; the
            // converted number itself is thrown away.
            if (const Json* value = f.find(key); value && !deserialize_nan_as_none(*value, ignored)) ok = false;
        }
        f.opt_integer("openInterest");
        f.opt_integer("quantity");
        return ok;
    });
    if (!fits) return false;
    out = message::Summaries{};
    return true;
}

bool short_locate_destinations(const Json& body, const std::string&, Variant& out) {
    message::ShortLocateDestinations m;
    bool ok = true;
    wire::Fields f(body, ok);
    // A body without this key is accepted and gives an empty list of destinations.
    if (const Json* codes = f.find("destinationCodes")) {
        if (!text_list(*codes, m.destinations)) return false;
    }
    if (!ok) return false;
    out = std::move(m);
    return true;
}

bool short_locate_orders(const Json& body, const std::string&, Variant& out) {
    message::ShortLocateOrders m;
    if (!decode_short_locate_orders(body, m.requests)) return false;
    out = std::move(m);
    return true;
}

// Serves four types in `kDecoders` (update, quote, status and request), so a change here affects
// all of them.
bool short_locate_update(const Json& body, const std::string&, Variant& out) {
    message::ShortLocateUpdate m;
    if (!decode_short_locate_update(body, m.request)) return false;
    out = std::move(m);
    return true;
}

bool default_routes(const Json& body, const std::string&, Variant& out) {
    message::DefaultRoutes m;
    bool ok = true;
    wire::Fields f(body, ok);
    const Json* routes = f.required_value("defaultRoutes");
    // `ok` is tested first because `routes` may only be dereferenced once the required key has
    // been found.
    if (!ok || !routes->is_object()) return false;
    // Two levels, account and then type: {"A1": {"X": "R"}} becomes routes["A1"]["X"] = "R". One
    // entry that is not an object of texts refuses the message.
    for (const auto& [account, by_type] : routes->items()) {
        if (!text_map(by_type, m.routes[account])) return false;
    }
    out = std::move(m);
    return true;
}

bool user_settings(const Json& body, const std::string&, Variant& out) {
    message::UserSettings m;
    bool ok = true;
    wire::Fields f(body, ok);
    const Json* settings = f.required_value("settings");
    if (!ok || !text_map(*settings, m.settings)) return false;
    out = std::move(m);
    return true;
}

bool ladder_level(const Json& value, LadderLevelWire& out) {
    bool ok = true;
    wire::Fields f(value, ok);
    out.price = f.number("price");
    out.size = f.integer("size");
    const Json* makers = f.required_value("marketMakerTOs");
    // Must come before `*makers`, which is only usable when the required key was there.
    if (!ok) return false;
    return each(*makers, [&](const Json& v) {
        wire::Fields e(v, ok);
        auto& exchange = out.marketMakerTOs.emplace_back();
        exchange.exchangeCode = e.text("exchangeCode");
        exchange.size = e.integer("size");
        return ok;
    });
}

// Each array element is one book with its symbol, bids and asks. A single bad level on either side
// refuses every book in the message.
bool ladder(const Json& body, const std::string&, Variant& out) {
    message::Ladder m;
    bool ok = true;
    bool fits = each(body, [&](const Json& v) {
        wire::Fields f(v, ok);
        auto& book = m.books.emplace_back();
        const Json* symbol = f.required_value("orderBookSymbol");
        const Json* bids = f.required_value("bids");
        const Json* asks = f.required_value("asks");
        // Guards the three dereferences below, so the required keys are checked together before
        // any of them is used.
        if (!ok) return false;
        wire::Fields s(*symbol, ok);
        book.orderBookSymbol.symbol = s.opt_text("symbol");
        book.orderBookSymbol.modelFilter = s.opt_text("modelFilter");
        // The `&&` chain reads the asks only if the symbol and all bids were good. `book` stays a
        // valid reference throughout, because `m.books` does not grow again until the next
        // element.
        return ok && each(*bids, [&](const Json& l) { return ladder_level(l, book.bids.emplace_back()); }) &&
               each(*asks, [&](const Json& l) { return ladder_level(l, book.asks.emplace_back()); });
    });
    if (!fits) return false;
    out = std::move(m);
    return true;
}

// Groups of sales per symbol, read by two nested loops that share one `ok`; a bad sale in any
// group therefore ends both loops and refuses the message.
bool time_and_sales(const Json& body, const std::string&, Variant& out) {
    message::TimeAndSales m;
    bool ok = true;
    bool fits = each(body, [&](const Json& v) {
        wire::Fields f(v, ok);
        auto& group = m.groups.emplace_back();
        group.symbol = f.text("symbol");
        const Json* list = f.required_value("list");
        if (!ok) return false;
        return each(*list, [&](const Json& e) {
            wire::Fields entry(e, ok);
            auto& sale = group.list.emplace_back();
            sale.time = entry.integer("time");
            sale.price = entry.number("price");
            sale.size = entry.number("size");
            sale.exchangeCode = entry.opt_text("exchangeCode");
            // Read only to check its kind; the text is not kept.
            entry.opt_text("type");
            return ok;
        });
    });
    if (!fits) return false;
    out = std::move(m);
    return true;
}

// The pointer refers to the string inside `object`, so it is valid only while that value lives
// unchanged. A missing key and a value that is not text both give null.
const std::string* text_at(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

// Trade-log entries that report a rejected order with a reason; everything else is skipped.
bool order_rejections(const Json& body, const std::string&, Variant& out) {
    if (!body.is_array()) return false;
    message::OrderRejections m;
    for (const Json& element : body) {
        // Unlike the other list decoders, an element that does not fit is passed over instead of
        // refusing the message.
        if (!element.is_object()) continue;
        const std::string* category = text_at(element, "messageCategory");
        auto params = element.find("parametersTO");
        if (!category || *category != "TRADE_LOG" || params == element.end() || !params->is_object()) continue;
        const std::string* status = text_at(*params, "orderStatus");
        const std::string* reason = text_at(*params, "rejectReason");
        if (!status || *status != "REJECTED" || !reason || reason->empty()) continue;
        events::OrderRejection r;
        // orderKey wins when both keys are present; with neither, `order_code` keeps its default
        // and the rejection is still reported.
        if (const std::string* key = text_at(*params, "orderKey")) {
            r.order_code = *key;
        } else if (const std::string* code = text_at(*params, "orderCode")) {
            r.order_code = *code;
        }
        if (const std::string* symbol = text_at(*params, "symbol")) r.symbol = *symbol;
        r.reason = *reason;
        // Has to stay above the `std::move` below, which empties the strings it prints.
        log_line("[ws] ORDER REJECTED: symbol=" + r.symbol + " reason=" + r.reason);
        m.rejections.push_back(std::move(r));
    }
    // With no rejection found the decoder reports failure, so `into_message` passes the body on as
    // Unknown instead of an empty list.
    if (m.rejections.empty()) return false;
    out = std::move(m);
    return true;
}

// The size must equal the number of rows. A larger one compiles but adds rows with an empty name
// and a null decoder, which an envelope with an empty type would match and call.
constexpr std::array<std::pair<std::string_view, Decoder>, 20> kDecoders{{
    {"ACCOUNTS", accounts},
    {"ACCOUNT_SWITCHED", account_switched},
    {"ACCOUNT_METRICS", account_metrics},
    {"ORDERS", orders},
    {"POSITIONS", positions},
    {"QUOTE", quotes},
    {"TRADE", trades},
    {"SUMMARY", summaries},
    {"SHORT_LOCATE_DESTINATIONS", short_locate_destinations},
    {"SHORT_LOCATE_ORDER", short_locate_orders},
    {"SHORT_LOCATE_UPDATE", short_locate_update},
    {"SHORT_LOCATE_QUOTE", short_locate_update},
    {"SHORT_LOCATE_STATUS", short_locate_update},
    {"SHORT_LOCATE_REQUEST", short_locate_update},
    {"INSTRUMENTS", instruments},
    {"CMEG_DEFAULT_BROKERAGE_ROUTING", default_routes},
    {"USER_SETTINGS", user_settings},
    {"LADDER", ladder},
    {"TIME_AND_SALE", time_and_sales},
    {"MESSAGE", order_rejections},
}};

}  // namespace

// Fills what the server leaves out, each only when absent.
void fill_in_order(Order& o, const std::string& account) {
    if (!o.account && !account.empty()) o.account = account;
    // `begin().key()` needs an object with at least one entry, hence both checks before it.
    if (!o.instrument && o.instruments && o.instruments->is_object() && !o.instruments->empty()) {
        o.instrument = o.instruments->begin().key();  // keys are held in ascending order
    }
    // The sign of the quantity decides: -5 gives Sell, 5 gives Buy, and 0 also counts as Buy. With
    // no quantity the side stays unset.
    if (!o.side && o.quantity) o.side = *o.quantity >= 0 ? Side::Buy : Side::Sell;
    if (!o.tif) o.tif = o.timeInForce;
    if (!o.issueTime && o.createdTime) o.issueTime = epoch_ms_to_iso(*o.createdTime);
    // The last fill takes precedence over the last modification; with neither time, the field
    // stays unset.
    if (!o.transactionTime) {
        if (o.lastFillTime) {
            o.transactionTime = epoch_ms_to_iso(*o.lastFillTime);
        } else if (o.modifiedTime) {
            o.transactionTime = epoch_ms_to_iso(*o.modifiedTime);
        }
    }
}

// Takes the value by copy or move and then moves the pieces out of it, so large bodies are not
// duplicated. Only a text "type" is required; a missing accountId or body leaves that member at
// its default.
std::optional<WsEnvelope> WsEnvelope::from_json(Json value) {
    if (!value.is_object()) return std::nullopt;
    auto type = value.find("type");
    if (type == value.end() || !type->is_string()) return std::nullopt;
    WsEnvelope e;
    e.type = std::move(type->get_ref<std::string&>());
    if (auto it = value.find("accountId"); it != value.end()) e.account_id = std::move(*it);
    if (auto it = value.find("body"); it != value.end()) e.body = std::move(*it);
    return e;
}

// Callable only on an expiring envelope, because the fallback moves `type` and `body` out of it.
DxTradeMessage WsEnvelope::into_message() && {
    for (const auto& [name, decode] : kDecoders) {
        if (name != type) continue;
        DxTradeMessage m;
        if (decode(body, value_to_string(account_id), m.value)) return m;
        // The names in the table are unique, so there is no point in searching on after a refusal.
        // Decoders take the body as const, which is why it reaches Unknown complete.
        break;
    }
    return DxTradeMessage{message::Unknown{std::move(type), std::move(body)}};
}

}  // namespace tallyvox::dxtrade
