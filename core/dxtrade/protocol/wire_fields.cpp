/*
 * Builds typed records from JSON objects by walking each record's field table and letting the type
 * of the C++ member pick the conversion. A FieldReader lives for one object: it looks up each key,
 * converts the value into the record, and holds the first error, which turns later reads into
 * no-ops. Nested records and lists come back through read_record with a reader of their own, and
 * their error text is rewritten on the way out so that it ends with the full path to the bad
 * value. A record is handed out only when no read failed.
 */
#include <limits>
#include <map>
#include <string_view>

#include "core/dxtrade/protocol/wire_fields.hpp"
#include "core/dxtrade/mapping/order_terms.hpp"
#include "core/json_write.hpp"
#include "core/record_fields.hpp"

namespace tallyvox::dxtrade::wire {

namespace {

// Signed and unsigned integers share one name, while 3.0 is a floating-point number, which
// explains the error text when an integer member receives it.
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

// The record's name in the error for a value that is not an object.
template <class Record>
constexpr const char* kRecordName = nullptr;
template <> constexpr const char* kRecordName<AccountMetrics> = "account metrics";
template <> constexpr const char* kRecordName<OrderLeg> = "order leg";
template <> constexpr const char* kRecordName<Order> = "order";
template <> constexpr const char* kRecordName<PositionKey> = "position key";
template <> constexpr const char* kRecordName<Position> = "position";
template <> constexpr const char* kRecordName<Instrument> = "instrument";

// Reads the members of one JSON object, each by the form its table gives. The first problem is
// kept, with the key it happened at; later reads are skipped.
class FieldReader {
public:
    // A value that is not an object sets the error at once, so no lookup takes place and finish
    // returns this text. The reader keeps a reference to the value, which must outlive it.
    FieldReader(const Json& value, std::string_view record) : value_(value) {
        if (!value.is_object()) {
            error_ = "invalid type: " + std::string(kind_name(value)) + ", expected " + std::string(record) +
                     " object";
        }
    }

    template <class Record, class Member, size_t N>
    void read(const Field<Record, Member, N>& f, Record& record) {
        if (const Json* v = find(f.key)) member(f.key, f.form, *v, record.*(f.member));
    }

    // The record may be half filled after a failure, so it is dropped and only the error goes out.
    template <class Record>
    Result<Record> finish(Record record) {
        if (error_) return Error::json(*error_);
        return record;
    }

private:
    // The overloads of member are chosen by the type of the record's field. Each one gets a value
    // that is present and not null, because find has filtered the rest.
    void member(const char* key, FieldForm form, const Json& v, std::optional<std::string>& out) {
        if (form == FieldForm::StringOrNumber) {
            // Identifiers: strings unchanged, numbers as their decimal text, anything else as compact JSON.
            if (v.is_string()) {
                out = v.get_ref<const std::string&>();
            } else if (v.is_number_unsigned()) {
                // Unsigned is tested first because is_number_integer is true for unsigned values
                // as well, and reading one above the signed 64-bit maximum as int64_t would change
                // it.
                out = std::to_string(v.get<uint64_t>());
            } else if (v.is_number_integer()) {
                out = std::to_string(v.get<int64_t>());
            } else if (v.is_number_float()) {
                out = number_text(v.get<double>());
            } else {
                out = v.dump(-1, ' ', false, Json::error_handler_t::replace);
            }
        } else if (!read_text(v, out.emplace())) {
            // emplace left an empty string behind for read_text to fill; the reset makes the
            // member absent again.
            out.reset();
            wrong_kind(key, v, "a string");
        }
    }

    void member(const char* key, FieldForm form, const Json& v, std::optional<double>& out) {
        if (form == FieldForm::NanAsNone) {
            // Anything but a number leaves the member absent without an error. That covers "NaN"
            // and also numeric text such as "12.5", which is not parsed here.
            if (v.is_number()) out = v.get<double>();
        } else if (!read_number(v, out.emplace())) {
            out.reset();
            wrong_kind(key, v, "a number");
        }
    }

    void member(const char* key, FieldForm, const Json& v, std::optional<bool>& out) {
        if (v.is_boolean()) {
            out = v.get<bool>();
        } else {
            wrong_kind(key, v, "a boolean");
        }
    }

    void member(const char* key, FieldForm, const Json& v, std::optional<int64_t>& out) {
        // True for signed and unsigned integers alike, so 3.0 is reported as a wrong kind, while
        // 9223372036854775808 passes this test and then fails as out of range.
        if (!v.is_number_integer()) {
            wrong_kind(key, v, "an integer");
        } else if (!read_integer(v, out.emplace())) {
            // The int32_t overload takes an empty value as the sign of failure, so the zero put in
            // by emplace must not stay.
            out.reset();
            fail(key, "integer out of range");
        }
    }

    // Reads through the 64-bit overload first, which reports wrong kinds and values beyond 64
    // bits. The narrower range is checked here: 3000000000 fits the wide value but fails for this
    // member.
    void member(const char* key, FieldForm form, const Json& v, std::optional<int32_t>& out) {
        std::optional<int64_t> wide;
        member(key, form, v, wide);
        if (!wide) return;
        if (*wide < std::numeric_limits<int32_t>::min() || *wide > std::numeric_limits<int32_t>::max()) {
            fail(key, "integer out of range for a 32-bit integer");
        } else {
            out = static_cast<int32_t>(*wide);
        }
    }

    // Keeps the JSON as it came, whatever its kind, so this overload cannot fail.
    void member(const char*, FieldForm, const Json& v, std::optional<Json>& out) { out = v; }

    template <class Code>
    void member(const char* key, FieldForm, const Json& v, std::optional<Coded<Code>>& out) {
        if (v.is_string()) {
            out = term_from_dxtrade<Code>(v.get_ref<const std::string&>());
        } else {
            wrong_kind(key, v, "a string");
        }
    }

    void member(const char* key, FieldForm, const Json& v, std::optional<std::map<std::string, std::string>>& out) {
        if (!v.is_object()) {
            wrong_kind(key, v, "an object of strings");
            return;
        }
        // Filled on the side and moved out at the end, so an item that is not text leaves the
        // member absent, not partly filled.
        std::map<std::string, std::string> map;
        for (const auto& [k, item] : v.items()) {
            if (!item.is_string()) {
                // The error key joins both names: item "b" inside member "a" is reported as "a.b".
                fail(key + std::string(".") + k, "invalid type: " + std::string(kind_name(item)) +
                                                     ", expected a string");
                return;
            }
            map.emplace(k, item.get_ref<const std::string&>());
        }
        out = std::move(map);
    }

    // Catches every member type without a closer overload and treats it as a nested record, so its
    // type needs a read_record specialization.
    template <class Record>
    void member(const char* key, FieldForm, const Json& v, std::optional<Record>& out) {
        auto r = read_record<Record>(v);
        if (!r) {
            nested_failure(key, r.error());
            return;
        }
        out = std::move(r).value();
    }

    template <class Record>
    void member(const char* key, FieldForm, const Json& v, std::optional<std::vector<Record>>& out) {
        if (!v.is_array()) {
            wrong_kind(key, v, "an array");
            return;
        }
        std::vector<Record> list;
        list.reserve(v.size());
        for (size_t i = 0; i < v.size(); ++i) {
            // A null element is not skipped as a null member is: it reaches read_record, is no
            // object, and fails the whole list.
            auto r = read_record<Record>(v[i]);
            if (!r) {
                // The index counts from zero, so a problem in the second element of "legs" is
                // reported under "legs[1]".
                nested_failure(std::string(key) + "[" + std::to_string(i) + "]", r.error());
                return;
            }
            list.push_back(std::move(r).value());
        }
        out = std::move(list);
    }

    // Once an error is held nothing is found any more, which is how the remaining fields of the
    // table are skipped.
    const Json* find(const char* key) {
        if (error_) return nullptr;
        auto it = value_.find(key);
        if (it == value_.end() || it->is_null()) return nullptr;
        return &*it;
    }

    void wrong_kind(const std::string& key, const Json& v, std::string_view expected) {
        fail(key, "invalid type: " + std::string(kind_name(v)) + ", expected " + std::string(expected));
    }

    // The first error wins. The text ends in the marker that nested_failure searches for, so the
    // two must keep the same wording.
    void fail(const std::string& key, const std::string& what) {
        if (!error_) error_ = what + " at key \"" + key + "\"";
    }

    // The inner reader's text already names its key; prefix it with ours.
    void nested_failure(const std::string& key, const Error& inner) {
        if (error_) return;
        const std::string& text = inner.text();
        static const std::string marker = " at key \"";
        // Searched from the end, since the key comes last in the text. With our key "legs[1]", an
        // inner text ending in at key "price" becomes at key "legs[1].price".
        auto pos = text.rfind(marker);
        if (pos == std::string::npos) {
            // The inner value was not an object, so its text names no key yet and ours is
            // appended.
            error_ = text + " at key \"" + key + "\"";
        } else {
            error_ = text.substr(0, pos + marker.size()) + key + "." + text.substr(pos + marker.size());
        }
    }

    const Json& value_;
    std::optional<std::string> error_;
};

template <class Record>
Result<Record> read_from_table(const Json& value) {
    FieldReader reader(value, kRecordName<Record>);
    Record record;
    // Fields are read in table order, so with several bad values the error names the first in the
    // table, not the first in the JSON.
    for_each_field<Record>([&](const auto& f) { reader.read(f, record); });
    return reader.finish(std::move(record));
}

}  // namespace

// These specializations are the entry points for callers and also for nested members, such as a
// record held in another record's list.
template <> Result<AccountMetrics> read_record<AccountMetrics>(const Json& v) { return read_from_table<AccountMetrics>(v); }
template <> Result<OrderLeg> read_record<OrderLeg>(const Json& v) { return read_from_table<OrderLeg>(v); }
template <> Result<Order> read_record<Order>(const Json& v) { return read_from_table<Order>(v); }
template <> Result<PositionKey> read_record<PositionKey>(const Json& v) { return read_from_table<PositionKey>(v); }
template <> Result<Position> read_record<Position>(const Json& v) { return read_from_table<Position>(v); }
template <> Result<Instrument> read_record<Instrument>(const Json& v) { return read_from_table<Instrument>(v); }

}  // namespace tallyvox::dxtrade::wire
