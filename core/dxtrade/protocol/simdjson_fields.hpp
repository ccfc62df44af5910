#pragma once
// Reading DXtrade's JSON from a simdjson document under the rules `wire_fields.hpp` reads it from
// nlohmann-json. A reader here answers only when it is sure to give what the nlohmann reader
// gives; where the two could part (a value that does not fit, an identifier of an unusual kind, a
// zero whose sign nlohmann keeps in its number kind) it answers false, and the caller reads the
// whole text with nlohmann-json instead. No reader here ever reports a failure of its own.
//
// nlohmann keeps the last of repeated keys, so every lookup here takes the last one too.
#include <simdjson.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/dxtrade/mapping/order_terms.hpp"
#include "core/json_write.hpp"
#include "core/record_fields.hpp"
#include "core/types.hpp"

namespace tallyvox::dxtrade::sj {

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

// The array or object of an element already checked to hold one, as a value of its own: a loop
// straight over get_array()'s result would outlive the result it reads.
inline array array_of(element v) { return v.get_array().value_unsafe(); }
inline object object_of(element v) { return v.get_object().value_unsafe(); }

// The members named by `keys`, each the last of its name; absent or null leaves it empty.
template <size_t N>
std::array<std::optional<element>, N> members(object o, const std::array<std::string_view, N>& keys) {
    std::array<std::optional<element>, N> found;
    for (auto member : o) {
        for (size_t i = 0; i < N; ++i) {
            if (member.key == keys[i]) {
                found[i] = member.value;
                break;
            }
        }
    }
    for (auto& v : found) {
        if (v && v->is_null()) v.reset();
    }
    return found;
}

inline bool is_number(element v) {
    auto t = v.type();
    return t == element_type::INT64 || t == element_type::UINT64 || t == element_type::DOUBLE;
}

inline double number_of(element v) {
    switch (v.type()) {
        case element_type::INT64: return static_cast<double>(v.get_int64().value_unsafe());
        case element_type::UINT64: return static_cast<double>(v.get_uint64().value_unsafe());
        default: return v.get_double().value_unsafe();
    }
}

// Absent stays absent; a value of another kind does not fit.
inline bool opt_text(const std::optional<element>& v, std::optional<std::string>& out) {
    if (!v) return true;
    if (!v->is_string()) return false;
    out.emplace(v->get_string().value_unsafe());
    return true;
}

inline bool opt_number(const std::optional<element>& v, std::optional<double>& out) {
    if (!v) return true;
    if (!is_number(*v)) return false;
    out = number_of(*v);
    return true;
}

// Only a JSON integer that fits a signed 64-bit value; simdjson holds every larger one as UINT64.
inline bool opt_integer(const std::optional<element>& v, std::optional<int64_t>& out) {
    if (!v) return true;
    if (v->type() != element_type::INT64) return false;
    out = v->get_int64().value_unsafe();
    return true;
}

inline bool opt_boolean(const std::optional<element>& v, std::optional<bool>& out) {
    if (!v) return true;
    if (!v->is_bool()) return false;
    out = v->get_bool().value_unsafe();
    return true;
}

// The value as nlohmann-json holds it after parsing: a non-negative integer is unsigned, and an
// object keeps the last of repeated keys. A zero integer is refused: "-0" is a signed integer to
// nlohmann and cannot be told from "0" here.
inline bool to_json(element v, Json& out) {
    switch (v.type()) {
        case element_type::ARRAY: {
            out = Json::array();
            for (element e : array_of(v)) {
                if (!to_json(e, out.emplace_back())) return false;
            }
            return true;
        }
        case element_type::OBJECT: {
            out = Json::object();
            for (auto member : object_of(v)) {
                if (!to_json(member.value, out[std::string(member.key)])) return false;
            }
            return true;
        }
        case element_type::INT64: {
            int64_t i = v.get_int64().value_unsafe();
            if (i == 0) return false;
            out = i > 0 ? Json(static_cast<uint64_t>(i)) : Json(i);
            return true;
        }
        case element_type::UINT64: out = v.get_uint64().value_unsafe(); return true;
        case element_type::DOUBLE: out = v.get_double().value_unsafe(); return true;
        case element_type::STRING: out = std::string(v.get_string().value_unsafe()); return true;
        case element_type::BOOL: out = v.get_bool().value_unsafe(); return true;
        case element_type::NULL_VALUE: out = nullptr; return true;
    }
    return false;
}

template <class Record>
bool read_record(element value, Record& out);

namespace detail {

inline bool member(element v, FieldForm form, std::optional<std::string>& out) {
    if (v.is_string()) {
        out.emplace(v.get_string().value_unsafe());
        return true;
    }
    if (form != FieldForm::StringOrNumber) return false;
    switch (v.type()) {
        case element_type::INT64: out = std::to_string(v.get_int64().value_unsafe()); return true;
        case element_type::UINT64: out = std::to_string(v.get_uint64().value_unsafe()); return true;
        case element_type::DOUBLE: out = number_text(v.get_double().value_unsafe()); return true;
        default: return false;  // written as JSON text by nlohmann
    }
}

inline bool member(element v, FieldForm form, std::optional<double>& out) {
    if (is_number(v)) {
        out = number_of(v);
        return true;
    }
    return form == FieldForm::NanAsNone;
}

inline bool member(element v, FieldForm, std::optional<bool>& out) { return opt_boolean(v, out); }
inline bool member(element v, FieldForm, std::optional<int64_t>& out) { return opt_integer(v, out); }

inline bool member(element v, FieldForm, std::optional<int32_t>& out) {
    std::optional<int64_t> wide;
    if (!opt_integer(v, wide)) return false;
    if (*wide < std::numeric_limits<int32_t>::min() || *wide > std::numeric_limits<int32_t>::max()) return false;
    out = static_cast<int32_t>(*wide);
    return true;
}

inline bool member(element v, FieldForm, std::optional<Json>& out) { return to_json(v, out.emplace()); }

template <class Code>
bool member(element v, FieldForm, std::optional<Coded<Code>>& out) {
    if (!v.is_string()) return false;
    out = term_from_dxtrade<Code>(v.get_string().value_unsafe());
    return true;
}

inline bool member(element v, FieldForm, std::optional<std::map<std::string, std::string>>& out) {
    if (!v.is_object()) return false;
    auto& map = out.emplace();
    for (auto item : object_of(v)) {
        if (!item.value.is_string()) return false;
        map.insert_or_assign(std::string(item.key), std::string(item.value.get_string().value_unsafe()));
    }
    return true;
}

template <class Record>
bool member(element v, FieldForm, std::optional<Record>& out) {
    return read_record(v, out.emplace());
}

template <class Record>
bool member(element v, FieldForm, std::optional<std::vector<Record>>& out) {
    if (!v.is_array()) return false;
    array list = array_of(v);
    auto& records = out.emplace();
    records.reserve(list.size());
    for (element e : list) {
        if (!read_record(e, records.emplace_back())) return false;
    }
    return true;
}

template <class Record>
constexpr auto table_keys() {
    return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
                      RecordFields<Record>::fields);
}

}  // namespace detail

// The record through its field table.
template <class Record>
bool read_record(element value, Record& out) {
    if (!value.is_object()) return false;
    static constexpr auto keys = detail::table_keys<Record>();
    auto found = members(object_of(value), keys);
    bool ok = true;
    size_t i = 0;
    for_each_field<Record>([&](const auto& f) {
        const auto& v = found[i++];
        if (ok && v) ok = detail::member(*v, f.form, out.*(f.member));
    });
    return ok;
}

}  // namespace tallyvox::dxtrade::sj
