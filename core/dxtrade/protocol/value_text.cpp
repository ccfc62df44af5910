/*
 * Turns loosely typed JSON values into the text and prices the program works with. An account's id
 * may be any JSON, so building an Account passes it through value_to_string and copies the other
 * members unchanged.
 */
#include <charconv>
#include <cmath>

#include "core/dxtrade/protocol/messages.hpp"
#include "core/dxtrade/protocol/wire_fields.hpp"

namespace tallyvox::dxtrade {

std::string value_to_string(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return {};
        case Json::value_t::string: return value.get_ref<const std::string&>();
        case Json::value_t::number_integer: return std::to_string(value.get<int64_t>());
        case Json::value_t::number_unsigned: return std::to_string(value.get<uint64_t>());
        // Floats land here too. Invalid UTF-8 in nested text becomes replacement characters, where
        // the default dump would throw.
        default: return value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

bool deserialize_nan_as_none(const Json& value, std::optional<double>& out) {
    out.reset();
    if (value.is_null()) return true;
    if (value.is_number()) {
        double d = value.get<double>();
        if (!std::isnan(d)) out = d;
        return true;
    }
    if (!value.is_string()) return false;
    return text_nan_as_none(value.get_ref<const std::string&>(), out);
}

bool text_nan_as_none(std::string_view text, std::optional<double>& out) {
    out.reset();
    if (text == "NaN" || text == "nan") return true;
    const char* first = text.data();
    const char* last = first + text.size();
    // from_chars accepts no leading plus, so "+1.5" is read from the 1.
    if (first != last && *first == '+') ++first;
    double d = 0;
    auto [end, ec] = std::from_chars(first, last, d);
    // The whole text must be one number: "1.5x" stops early, "" and "+" hold no digits, and
    // "1e999" is out of range, so each gives false.
    if (ec != std::errc() || end != last || first == last) return false;
    if (!std::isnan(d)) out = d;
    return true;
}

Account DxTradeAccount::into_normalized() const {
    Account a;
    a.id = value_to_string(id);
    a.accountCode = accountCode;
    a.paperMoney = paperMoney;
    a.cashType = cashType;
    a.tradeAssetTypes = tradeAssetTypes;
    a.currency = currency;
    return a;
}

}  // namespace tallyvox::dxtrade
