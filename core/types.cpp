#include "core/types.hpp"

#include <date/date.h>

#include <array>
#include <cstdio>
#include <limits>
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "core/json_write.hpp"
#include "core/record_fields.hpp"

namespace tallyvox {

std::string_view short_locate_status_wire(ShortLocateStatus status) {
    switch (status) {
        case ShortLocateStatus::Pending: return "PENDING";
        case ShortLocateStatus::Quoted: return "QUOTED";
        case ShortLocateStatus::Accepted: return "ACCEPTED";
        case ShortLocateStatus::Declined: return "DECLINED";
        case ShortLocateStatus::Expired: return "EXPIRED";
        case ShortLocateStatus::Failed: return "FAILED";
    }
    return "FAILED";
}

std::string_view short_locate_status_name(ShortLocateStatus status) {
    switch (status) {
        case ShortLocateStatus::Pending: return "Pending";
        case ShortLocateStatus::Quoted: return "Quoted";
        case ShortLocateStatus::Accepted: return "Accepted";
        case ShortLocateStatus::Declined: return "Declined";
        case ShortLocateStatus::Expired: return "Expired";
        case ShortLocateStatus::Failed: return "Failed";
    }
    return "Failed";
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

inline void put(std::string& out, const std::string& v) { write_json_string(out, v); }
inline void put(std::string& out, double v) { write_json_number(out, v); }
inline void put(std::string& out, int64_t v) { write_json_integer(out, v); }
inline void put(std::string& out, int32_t v) { write_json_integer(out, v); }
inline void put(std::string& out, bool v) { write_json_bool(out, v); }
inline void put(std::string& out, ShortLocateStatus v) { write_json_string(out, short_locate_status_wire(v)); }

void put(std::string& out, const Json& v) {
    out.append(v.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void put(std::string& out, const std::vector<std::string>& list) {
    out.push_back('[');
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out.push_back(',');
        write_json_string(out, list[i]);
    }
    out.push_back(']');
}

void put(std::string& out, const std::map<std::string, std::string>& map) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : map) {
        if (!first) out.push_back(',');
        first = false;
        write_json_string(out, k);
        out.push_back(':');
        write_json_string(out, v);
    }
    out.push_back('}');
}

void put(std::string& out, const std::vector<OrderLeg>& legs) {
    out.push_back('[');
    for (size_t i = 0; i < legs.size(); ++i) {
        if (i) out.push_back(',');
        write_json(out, legs[i]);
    }
    out.push_back(']');
}

inline void put(std::string& out, const PositionKey& v) { write_json(out, v); }
inline void put(std::string& out, const ShortLocateQuote& v) { write_json(out, v); }

template <class T>
inline void put(std::string& out, const std::optional<T>& v) {
    if (v) {
        put(out, *v);
    } else {
        write_json_null(out);
    }
}

// Each member with its key, straight from the record's table; the keys are appended as whole
// constant texts, which keeps this as fast as a writer spelled out by hand.
template <class Record, size_t I>
inline void write_field(std::string& out, const Record& v) {
    constexpr const auto& f = std::get<I>(RecordFields<Record>::fields);
    if constexpr (f.form != FieldForm::NotWritten) {
        using F = std::remove_cvref_t<decltype(f)>;
        if constexpr (I == 0) {
            static constexpr auto opening = [] {
                std::array<char, F::written_size> text{};
                text[0] = '{';
                for (size_t i = 1; i < F::written_size; ++i) text[i] = f.written[i];
                return text;
            }();
            out.append(opening.data(), opening.size());
        } else {
            out.append(f.written, F::written_size);
        }
        put(out, v.*(f.member));
    }
}

template <class Record, size_t... I>
inline void write_fields(std::string& out, const Record& v, std::index_sequence<I...>) {
    (write_field<Record, I>(out, v), ...);
}

template <class Record>
inline void write_record(std::string& out, const Record& v) {
    constexpr size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(RecordFields<Record>::fields)>>;
    write_fields(out, v, std::make_index_sequence<count>{});
    out.push_back('}');
}

}  // namespace

void write_json(std::string& out, const Account& v) { write_record(out, v); }
void write_json(std::string& out, const AccountMetrics& v) { write_record(out, v); }
void write_json(std::string& out, const OrderLeg& v) { write_record(out, v); }
void write_json(std::string& out, const Order& v) { write_record(out, v); }
void write_json(std::string& out, const PositionKey& v) { write_record(out, v); }
void write_json(std::string& out, const Position& v) { write_record(out, v); }
void write_json(std::string& out, const Instrument& v) { write_record(out, v); }
void write_json(std::string& out, const PriceQuote& v) { write_record(out, v); }
void write_json(std::string& out, const ShortLocateQuote& v) { write_record(out, v); }
void write_json(std::string& out, const ShortLocateRequest& v) { write_record(out, v); }

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

std::string_view kind_name(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "boolean";
        case Json::value_t::string: return "string";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer";
        case Json::value_t::number_float: return "floating-point number";
        case Json::value_t::array: return "array";
        case Json::value_t::object: return "object";
        default: return "value";
    }
}

// Reads the members of one JSON object. The first problem is kept; later reads are skipped.
class FieldReader {
public:
    FieldReader(const Json& value, std::string_view record) : value_(value) {
        if (!value.is_object()) {
            error_ = "invalid type: " + std::string(kind_name(value)) + ", expected " + std::string(record) +
                     " object";
        }
    }

    bool failed() const { return error_.has_value(); }
    const std::string& error() const { return *error_; }

    void text(const char* key, std::optional<std::string>& out) {
        if (const Json* v = find(key)) {
            if (v->is_string()) {
                out = v->get_ref<const std::string&>();
            } else {
                wrong_kind(key, *v, "a string");
            }
        }
    }

    void boolean(const char* key, std::optional<bool>& out) {
        if (const Json* v = find(key)) {
            if (v->is_boolean()) {
                out = v->get<bool>();
            } else {
                wrong_kind(key, *v, "a boolean");
            }
        }
    }

    void number(const char* key, std::optional<double>& out) {
        if (const Json* v = find(key)) {
            if (v->is_number()) {
                out = v->get<double>();
            } else {
                wrong_kind(key, *v, "a number");
            }
        }
    }

    void integer(const char* key, std::optional<int64_t>& out) {
        if (const Json* v = find(key)) {
            if (v->is_number_unsigned()) {
                auto u = v->get<uint64_t>();
                if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                    fail(key, "integer out of range");
                } else {
                    out = static_cast<int64_t>(u);
                }
            } else if (v->is_number_integer()) {
                out = v->get<int64_t>();
            } else {
                wrong_kind(key, *v, "an integer");
            }
        }
    }

    void integer32(const char* key, std::optional<int32_t>& out) {
        std::optional<int64_t> wide;
        integer(key, wide);
        if (!wide) return;
        if (*wide < std::numeric_limits<int32_t>::min() || *wide > std::numeric_limits<int32_t>::max()) {
            fail(key, "integer out of range for a 32-bit integer");
        } else {
            out = static_cast<int32_t>(*wide);
        }
    }

    // Identifiers: strings unchanged, numbers as their decimal text, anything else as compact JSON.
    void string_or_number(const char* key, std::optional<std::string>& out) {
        if (const Json* v = find(key)) {
            if (v->is_string()) {
                out = v->get_ref<const std::string&>();
            } else if (v->is_number_unsigned()) {
                out = std::to_string(v->get<uint64_t>());
            } else if (v->is_number_integer()) {
                out = std::to_string(v->get<int64_t>());
            } else if (v->is_number_float()) {
                out = number_text(v->get<double>());
            } else {
                out = v->dump(-1, ' ', false, Json::error_handler_t::replace);
            }
        }
    }

    // Quantities and prices: only a JSON number gives a value; anything else leaves it absent.
    void nan_as_none(const char* key, std::optional<double>& out) {
        if (const Json* v = find(key)) {
            if (v->is_number()) out = v->get<double>();
        }
    }

    void any(const char* key, std::optional<Json>& out) {
        if (const Json* v = find(key)) out = *v;
    }

    void text_map(const char* key, std::optional<std::map<std::string, std::string>>& out) {
        const Json* v = find(key);
        if (!v) return;
        if (!v->is_object()) {
            wrong_kind(key, *v, "an object of strings");
            return;
        }
        std::map<std::string, std::string> map;
        for (const auto& [k, item] : v->items()) {
            if (!item.is_string()) {
                fail(key + std::string(".") + k, "invalid type: " + std::string(kind_name(item)) +
                                                     ", expected a string");
                return;
            }
            map.emplace(k, item.get_ref<const std::string&>());
        }
        out = std::move(map);
    }

    template <class T>
    void record(const char* key, std::optional<T>& out) {
        const Json* v = find(key);
        if (!v) return;
        auto r = read_record<T>(*v);
        if (!r) {
            nested_failure(key, r.error());
            return;
        }
        out = std::move(r).value();
    }

    template <class T>
    void record_list(const char* key, std::optional<std::vector<T>>& out) {
        const Json* v = find(key);
        if (!v) return;
        if (!v->is_array()) {
            wrong_kind(key, *v, "an array");
            return;
        }
        std::vector<T> list;
        list.reserve(v->size());
        for (size_t i = 0; i < v->size(); ++i) {
            auto r = read_record<T>((*v)[i]);
            if (!r) {
                nested_failure(std::string(key) + "[" + std::to_string(i) + "]", r.error());
                return;
            }
            list.push_back(std::move(r).value());
        }
        out = std::move(list);
    }

    template <class T>
    Result<T> finish(T record) {
        if (error_) return Error::json(*error_);
        return record;
    }

private:
    const Json* find(const char* key) {
        if (error_) return nullptr;
        auto it = value_.find(key);
        if (it == value_.end() || it->is_null()) return nullptr;
        return &*it;
    }

    void wrong_kind(const std::string& key, const Json& v, std::string_view expected) {
        fail(key, "invalid type: " + std::string(kind_name(v)) + ", expected " + std::string(expected));
    }

    void fail(const std::string& key, const std::string& what) {
        if (!error_) error_ = what + " at key \"" + key + "\"";
    }

    // The inner reader's text already names its key; prefix it with ours.
    void nested_failure(const std::string& key, const Error& inner) {
        if (error_) return;
        const std::string& text = inner.text();
        static const std::string marker = " at key \"";
        auto pos = text.rfind(marker);
        if (pos == std::string::npos) {
            error_ = text + " at key \"" + key + "\"";
        } else {
            error_ = text.substr(0, pos + marker.size()) + key + "." + text.substr(pos + marker.size());
        }
    }

    const Json& value_;
    std::optional<std::string> error_;
};

}  // namespace

template <>
Result<AccountMetrics> read_record<AccountMetrics>(const Json& value) {
    FieldReader r(value, "account metrics");
    AccountMetrics m;
    r.number("availableFunds", m.availableFunds);
    r.number("openPl", m.openPl);
    r.number("equity", m.equity);
    r.number("initialMargin", m.initialMargin);
    r.number("maintenanceMargin", m.maintenanceMargin);
    r.number("netLiquidation", m.netLiquidation);
    r.number("cashWithoutLoan", m.cashWithoutLoan);
    r.number("stockBuyingPower", m.stockBuyingPower);
    r.number("settledFunds", m.settledFunds);
    r.number("dayClosedPl", m.dayClosedPl);
    r.number("dayNetPl", m.dayNetPl);
    r.number("dayOpenPl", m.dayOpenPl);
    return r.finish(std::move(m));
}

template <>
Result<OrderLeg> read_record<OrderLeg>(const Json& value) {
    FieldReader r(value, "order leg");
    OrderLeg l;
    r.text("instrument", l.instrument);
    r.text("positionEffect", l.positionEffect);
    r.nan_as_none("price", l.price);
    r.nan_as_none("legRatio", l.legRatio);
    r.nan_as_none("quantity", l.quantity);
    r.nan_as_none("filledQuantity", l.filledQuantity);
    r.nan_as_none("remainingQuantity", l.remainingQuantity);
    r.nan_as_none("averagePrice", l.averagePrice);
    return r.finish(std::move(l));
}

template <>
Result<Order> read_record<Order>(const Json& value) {
    FieldReader r(value, "order");
    Order o;
    r.text("account", o.account);
    r.string_or_number("orderId", o.orderId);
    r.text("orderCode", o.orderCode);
    r.integer("version", o.version);
    r.text("clientOrderId", o.clientOrderId);
    r.text("actionCode", o.actionCode);
    r.integer("legCount", o.legCount);
    r.text("type", o.type);
    r.text("instrument", o.instrument);
    r.text("status", o.status);
    r.boolean("finalStatus", o.finalStatus);
    r.text("side", o.side);
    r.text("tif", o.tif);
    r.record_list("legs", o.legs);
    r.text("issueTime", o.issueTime);
    r.text("transactionTime", o.transactionTime);
    r.string_or_number("orderChainId", o.orderChainId);
    r.nan_as_none("quantity", o.quantity);
    r.nan_as_none("limitPrice", o.limitPrice);
    r.nan_as_none("averagePrice", o.averagePrice);
    r.nan_as_none("filledQuantity", o.filledQuantity);
    r.nan_as_none("remainingQuantity", o.remainingQuantity);
    r.text("rejectReason", o.rejectReason);
    r.text("timeInForce", o.timeInForce);
    r.any("instruments", o.instruments);
    r.integer("createdTime", o.createdTime);
    r.integer("modifiedTime", o.modifiedTime);
    r.integer("lastFillTime", o.lastFillTime);
    return r.finish(std::move(o));
}

template <>
Result<PositionKey> read_record<PositionKey>(const Json& value) {
    FieldReader r(value, "position key");
    PositionKey k;
    r.string_or_number("instrumentId", k.instrumentId);
    r.text("positionCode", k.positionCode);
    return r.finish(std::move(k));
}

template <>
Result<Position> read_record<Position>(const Json& value) {
    FieldReader r(value, "position");
    Position p;
    r.text("uid", p.uid);
    r.text("accountId", p.accountId);
    r.record("positionKey", p.positionKey);
    r.number("quantity", p.quantity);
    r.number("cost", p.cost);
    r.number("costBasis", p.costBasis);
    r.number("openCost", p.openCost);
    r.number("marginRate", p.marginRate);
    r.integer("time", p.time);
    r.integer("modifiedTime", p.modifiedTime);
    r.text("userLogin", p.userLogin);
    r.any("takeProfit", p.takeProfit);
    r.any("stopLoss", p.stopLoss);
    r.text("symbol", p.symbol);
    return r.finish(std::move(p));
}

template <>
Result<Instrument> read_record<Instrument>(const Json& value) {
    FieldReader r(value, "instrument");
    Instrument i;
    r.string_or_number("id", i.id);
    r.text("symbol", i.symbol);
    r.text("description", i.description);
    r.text("type", i.type);
    r.text("subtype", i.subtype);
    r.text("currency", i.currency);
    r.integer32("currencyPrecision", i.currencyPrecision);
    r.integer32("precision", i.precision);
    r.number("pipsSize", i.pipsSize);
    r.number("quantityIncrement", i.quantityIncrement);
    r.integer32("quantityPrecision", i.quantityPrecision);
    r.number("priceIncrement", i.priceIncrement);
    r.number("lotSize", i.lotSize);
    r.number("multiplier", i.multiplier);
    r.boolean("open", i.open);
    r.text("tradingHours", i.tradingHours);
    r.text_map("additionalFields", i.additionalFields);
    return r.finish(std::move(i));
}

// ---------------------------------------------------------------------------------------------
// Parsing

namespace {

// Deeper documents are refused: copying and writing a JSON value recurse once per level.
constexpr size_t kMaxNesting = 512;

struct Refused {
    std::string reason;
};

}  // namespace

Result<Json> parse_json(std::string_view text) {
    // One set of keys per open object (kept for reuse); a key seen twice in one object is refused.
    std::vector<std::unordered_set<std::string>> keys;
    size_t objects = 0;  // open objects
    size_t depth = 0;    // open arrays and objects
    auto check = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start: {
                if (++depth > kMaxNesting) {
                    throw Refused{"nesting deeper than " + std::to_string(kMaxNesting) + " levels"};
                }
                if (event == Json::parse_event_t::object_start) {
                    if (keys.size() <= objects) keys.emplace_back();
                    keys[objects++].clear();
                }
                break;
            }
            case Json::parse_event_t::object_end:
                --objects;
                --depth;
                break;
            case Json::parse_event_t::array_end: --depth; break;
            case Json::parse_event_t::key: {
                const auto& key = parsed.get_ref<const std::string&>();
                if (!keys[objects - 1].insert(key).second) throw Refused{"duplicate key \"" + key + "\""};
                break;
            }
            default: break;
        }
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), check);
    } catch (const Refused& refused) {
        return Error::json(refused.reason);
    } catch (const Json::exception& e) {
        return Error::json(e.what());
    }
}

// ---------------------------------------------------------------------------------------------
// Time

namespace {

// The calendar range the time texts cover; years outside 0..9999 carry a sign.
constexpr int64_t kMinYear = -262144;
constexpr int64_t kMaxYear = 262143;

// The Gregorian calendar repeats every 400 years, which are 146097 days.
constexpr int64_t kDaysPer400Years = 146097;

int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b < 0 ? 1 : 0); }

}  // namespace

std::string epoch_ms_to_iso(int64_t ms) {
    if (ms % 1000 < 0) return {};
    const int64_t secs = ms / 1000;
    const int64_t days = floor_div(secs, 86400);
    const date::hh_mm_ss<std::chrono::seconds> time{std::chrono::seconds(secs - days * 86400)};
    // date's years stop at +-32767, so it converts the day within its 400-year cycle
    // and the cycle count adds the remaining years.
    const int64_t cycle = floor_div(days, kDaysPer400Years);
    const date::year_month_day ymd{date::sys_days{date::days{static_cast<int>(days - cycle * kDaysPer400Years)}}};
    const int64_t year = static_cast<int>(ymd.year()) + cycle * 400;
    if (year < kMinYear || year > kMaxYear) return {};
    const auto month = static_cast<unsigned>(ymd.month()), day = static_cast<unsigned>(ymd.day());
    const auto hh = static_cast<int>(time.hours().count()), mm = static_cast<int>(time.minutes().count()),
               ss = static_cast<int>(time.seconds().count());
    char buf[48];
    int n;
    if (year >= 0 && year <= 9999) {
        n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(year), month, day, hh,
                          mm, ss);
    } else {
        n = std::snprintf(buf, sizeof buf, "%c%04d-%02u-%02uT%02d:%02d:%02dZ", year < 0 ? '-' : '+',
                          static_cast<int>(year < 0 ? -year : year), month, day, hh, mm, ss);
    }
    return std::string(buf, static_cast<size_t>(n));
}

}  // namespace tallyvox
