/*
 * Turns records into JSON text, parses JSON under stricter rules than the library's own, and
 * formats epoch milliseconds as UTC time. Writing follows each record's field table, which is
 * walked at compile time: a member's type picks the `put` overload for its value, and that may
 * call `write_json` again for a nested record. The writers append to the caller's string, so
 * nested values need no temporary records of text. Parsing reports a refused text as an error,
 * while time formatting answers a value it can't express with an empty string.
 */
#include "core/types.hpp"

#include <date/date.h>

#include <array>
#include <cstdio>
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "core/json_write.hpp"
#include "core/record_fields.hpp"

namespace tallyvox {

// The form that `put` writes into JSON. The return after the switch serves values that match no
// enumerator; without a `default` case, compilers can warn about a status left out.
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

// A new status needs a case here as well as in `short_locate_status_wire`, or it reads as failed.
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
template <class Code>
inline void put(std::string& out, const Coded<Code>& v) {
    // `Other` keeps its text in `word`, which is not one of the fixed words and therefore goes
    // through escaping.
    if (v.code == Code::Other) {
        write_json_string(out, v.word);
        return;
    }
    // Written without escaping, so a `page_word` must not contain a quote, a backslash or a
    // control character.
    const std::string_view word = page_word(v.code);
    out.push_back('"');
    out.append(word);
    out.push_back('"');
}

void put(std::string& out, const Json& v) {
    // Compact output, with non-ASCII characters kept as they are. The `replace` handler puts
    // U+FFFD in place of invalid UTF-8, where the library's default would throw with the record
    // half written.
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

// The overloads for the contained types must be declared above this template: argument-dependent
// lookup does not find functions in the unnamed namespace, so a later one would be missed.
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
    // The first field of a table must be a written one, because it alone supplies the record's
    // opening brace.
    if constexpr (f.form != FieldForm::NotWritten) {
        using F = std::remove_cvref_t<decltype(f)>;
        if constexpr (I == 0) {
            // Each `written` text starts with a one-character separator. For the first field a
            // compile-time copy has a brace in that place, so no test for the first member is
            // needed at run time.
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

// The comma fold runs left to right, so members come out in table order.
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
// Parsing

namespace {

// Deeper documents are refused: copying and writing a JSON value recurse once per level.
constexpr size_t kMaxNesting = 512;

// Thrown by the callback to stop the parser at once. It is a type of its own so that `parse_json`
// can tell its own refusals from the library's exceptions.
struct Refused {
    std::string reason;
};

}  // namespace

// Checks depth and keys in a callback while the library parses. Keys are compared within one
// object only: {"a":{"a":1}} passes, while {"a":1,"a":2} is refused instead of one value silently
// replacing the other.
Result<Json> parse_json(std::string_view text) {
    // One set of keys per open object (kept for reuse); a key seen twice in one object is refused.
    std::vector<std::unordered_set<std::string>> keys;
    size_t objects = 0;  // open objects
    size_t depth = 0;    // open arrays and objects
    auto check = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start: {
                // Counted on opening, before the contents are read: 512 nested levels pass and the
                // 513th is refused.
                if (++depth > kMaxNesting) {
                    throw Refused{"nesting deeper than " + std::to_string(kMaxNesting) + " levels"};
                }
                if (event == Json::parse_event_t::object_start) {
                    // Slots are indexed by object depth, so sibling objects share one. Clearing it
                    // on opening keeps the keys of an earlier sibling from counting as duplicates.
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
                // `objects - 1` is the innermost open object. Arrays raise `depth` but not
                // `objects`, as they have no keys.
                if (!keys[objects - 1].insert(key).second) throw Refused{"duplicate key \"" + key + "\""};
                break;
            }
            default: break;
        }
        // Returning false would make the library discard the value.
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

// Rounds down where plain division rounds toward zero, for a positive `b`: -1 / 86400 is 0, but
// the second before the epoch belongs to day -1.
int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b < 0 ? 1 : 0); }

}  // namespace

// Whole seconds only: 1500 gives 1970-01-01T00:00:01Z, dropping the fraction. A negative time with
// a fraction, such as -1500, gives an empty string, as does a year outside the range.
std::string epoch_ms_to_iso(int64_t ms) {
    if (ms % 1000 < 0) return {};
    const int64_t secs = ms / 1000;
    const int64_t days = floor_div(secs, 86400);
    // Since `days` is rounded down, the remainder lies in 0..86399 for negative times too: -1
    // second is day -1 plus 86399, or 23:59:59.
    const date::hh_mm_ss<std::chrono::seconds> time{std::chrono::seconds(secs - days * 86400)};
    // date's years stop at +-32767, so it converts the day within its 400-year cycle
    // and the cycle count adds the remaining years.
    const int64_t cycle = floor_div(days, kDaysPer400Years);
    // The day within the cycle is 0..146096, which fits an int and gives years 1970 to 2369. Day
    // -1 falls in cycle -1 as day 146096, 2369-12-31, and taking off 400 years gives 1969.
    const date::year_month_day ymd{date::sys_days{date::days{static_cast<int>(days - cycle * kDaysPer400Years)}}};
    const int64_t year = static_cast<int>(ymd.year()) + cycle * 400;
    if (year < kMinYear || year > kMaxYear) return {};
    const auto month = static_cast<unsigned>(ymd.month()), day = static_cast<unsigned>(ymd.day());
    const auto hh = static_cast<int>(time.hours().count()), mm = static_cast<int>(time.minutes().count()),
               ss = static_cast<int>(time.seconds().count());
    char buf[48];
    int n;
    // Years are padded to four digits, and the sign is written apart from the padding: 33 becomes
    // 0033, -1 becomes -0001 and 10000 becomes +10000.
    if (year >= 0 && year <= 9999) {
        n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(year), month, day, hh,
                          mm, ss);
    } else {
        n = std::snprintf(buf, sizeof buf, "%c%04d-%02u-%02uT%02d:%02d:%02dZ", year < 0 ? '-' : '+',
                          static_cast<int>(year < 0 ? -year : year), month, day, hh, mm, ss);
    }
    // The range check limits the year to six digits, so the longest text is 23 characters and `n`
    // stays within the buffer.
    return std::string(buf, static_cast<size_t>(n));
}

}  // namespace tallyvox
