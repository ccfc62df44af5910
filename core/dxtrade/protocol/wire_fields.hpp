#pragma once
// Reading DXtrade's JSON, two ways.
//
// Records the server sends whole (account metrics, orders with their legs, positions with their
// keys, instruments) are read by `read_record` through the record's field table: unknown keys
// are ignored, null or a missing key leaves a member absent, a value of the wrong kind fails the
// whole record with a text naming the key.
//
// The fixed wire shapes of other stream bodies are read member by member with `Fields`. A key
// that is absent or null is "missing"; an optional member stays absent then, a required one
// fails. A value of the wrong JSON kind fails. The first failure clears `ok` and later reads
// return defaults, so a decoder reads every member and checks `ok` once at the end.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "core/types.hpp"

namespace tallyvox::dxtrade::wire {

inline bool read_text(const Json& v, std::string& out) {
    if (!v.is_string()) return false;
    out = v.get_ref<const std::string&>();
    return true;
}

inline bool read_number(const Json& v, double& out) {
    if (!v.is_number()) return false;
    out = v.get<double>();
    return true;
}

// A JSON integer that fits a signed 64-bit value; fractions and larger values fail.
inline bool read_integer(const Json& v, int64_t& out) {
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        out = v.get<int64_t>();
        return true;
    }
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
        out = static_cast<int64_t>(u);
        return true;
    }
    return false;
}

template <class T>
Result<T> read_record(const Json& value);
template <> Result<AccountMetrics> read_record<AccountMetrics>(const Json& value);
template <> Result<OrderLeg> read_record<OrderLeg>(const Json& value);
template <> Result<Order> read_record<Order>(const Json& value);
template <> Result<PositionKey> read_record<PositionKey>(const Json& value);
template <> Result<Position> read_record<Position>(const Json& value);
template <> Result<Instrument> read_record<Instrument>(const Json& value);

class Fields {
public:
    Fields(const Json& value, bool& ok) : object_(value.is_object() ? &value : nullptr), ok_(ok) {
        if (!object_) ok_ = false;
    }

    // The value, or nothing when absent or null.
    const Json* find(const char* key) const {
        if (!ok_) return nullptr;
        auto it = object_->find(key);
        if (it == object_->end() || it->is_null()) return nullptr;
        return &*it;
    }

    std::optional<std::string> opt_text(const char* key) { return optional(key, read_text, std::string{}); }
    std::optional<double> opt_number(const char* key) { return optional(key, read_number, 0.0); }
    std::optional<int64_t> opt_integer(const char* key) { return optional(key, read_integer, int64_t{0}); }
    std::optional<bool> opt_boolean(const char* key) {
        const Json* v = find(key);
        if (!v) return std::nullopt;
        if (!v->is_boolean()) return fail<std::optional<bool>>();
        return v->get<bool>();
    }

    std::string text(const char* key) { return required(key, read_text, std::string{}); }
    double number(const char* key) { return required(key, read_number, 0.0); }
    int64_t integer(const char* key) { return required(key, read_integer, int64_t{0}); }

    // A required member that must be present (any JSON, null included).
    const Json* present(const char* key) {
        if (!ok_) return nullptr;
        auto it = object_->find(key);
        if (it == object_->end()) return fail<const Json*>();
        return &*it;
    }
    // A required member that must be present and not null.
    const Json* required_value(const char* key) {
        const Json* v = find(key);
        if (!v) return fail<const Json*>();
        return v;
    }

    template <class T>
    T fail() {
        ok_ = false;
        return T{};
    }

private:
    template <class T, class Reader>
    std::optional<T> optional(const char* key, Reader read, T init) {
        const Json* v = find(key);
        if (!v) return std::nullopt;
        T out = init;
        if (!read(*v, out)) return fail<std::optional<T>>();
        return out;
    }
    template <class T, class Reader>
    T required(const char* key, Reader read, T init) {
        const Json* v = find(key);
        T out = init;
        if (!v || !read(*v, out)) return fail<T>();
        return out;
    }

    const Json* object_;
    bool& ok_;
};

}  // namespace tallyvox::dxtrade::wire
