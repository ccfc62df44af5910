/*
 * Turns symbol lists into request bodies and answers into typed results, without keeping any
 * state. The body functions build a JSON tree from symbol_list or depth_entries and print it with
 * compact. The readers go the other way: they parse, check the shape and hand back the first
 * mismatch through shape_error, which puts the same prefix before each message. In a search
 * answer, absent and null members count as not given.
 */
#include "core/dxtrade/mapping/market_body.hpp"

#include "core/dxtrade/protocol/messages.hpp"
#include "core/dxtrade/protocol/wire_fields.hpp"

namespace tallyvox::dxtrade {

namespace {

// Prints without line breaks or indentation. Text that is not valid UTF-8 gets replacement
// characters; the default handler would throw.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Starts from an explicit array so that no symbols give [] and not null.
Json symbol_list(const std::vector<std::string>& symbols) {
    Json list = Json::array();
    for (const auto& s : symbols) list.push_back(s);
    return list;
}

// Additions and removals both go through here, so a removal names the same two entries that the
// addition subscribed.
Json depth_entries(const std::vector<std::string>& symbols) {
    Json list = Json::array();
    for (const auto& s : symbols) {
        list.push_back(Json{{"modelFilter", "ORDER"}, {"symbol", s}});
        list.push_back(Json{{"modelFilter", "COMPOSITE_REGIONAL"}, {"symbol", s}});
    }
    return list;
}

Error shape_error(const std::string& what) { return Error::io("Failed to read JSON: " + what); }

// An optional text member: absent or null gives nothing; any other kind fails the hit.
bool read_text(const Json& object, const char* key, std::optional<std::string>& out, std::string& why) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_string()) {
        why = std::string("invalid type for \"") + key + "\": expected a string";
        return false;
    }
    out = it->get<std::string>();
    return true;
}

Result<SymbolSuggest> read_suggest(const Json& hit) {
    if (!hit.is_object()) return shape_error("a suggestion is not an object");
    SymbolSuggest out;
    std::string why;
    // Unlike the text members, an id is not required to be a string; value_to_string turns
    // whatever is there into text.
    if (auto it = hit.find("id"); it != hit.end() && !it->is_null()) out.id = value_to_string(*it);
    // The chain stops at the first member that fails, so `why` describes that one.
    if (!read_text(hit, "name", out.symbol, why) || !read_text(hit, "description", out.description, why) ||
        !read_text(hit, "type", out.instrument_type, why) || !read_text(hit, "exchange", out.exchange, why)) {
        return shape_error(why);
    }
    if (auto it = hit.find("tickSize"); it != hit.end() && !it->is_null()) {
        if (!it->is_number()) return shape_error("invalid type for \"tickSize\": expected a number");
        out.tick_size = it->get<double>();
    }
    return out;
}

}  // namespace

std::string instrument_symbols_body(const std::vector<std::string>& symbols) {
    return compact(Json{{"instruments", symbol_list(symbols)}});
}

std::string market_data_body(const std::vector<std::string>& symbols) {
    return compact(Json{{"symbolsToAdd", symbol_list(symbols)}, {"symbolsToRemove", Json::array()}});
}

std::string market_depth_body(const std::vector<std::string>& add, const std::vector<std::string>& remove) {
    return compact(Json{{"symbolsToAdd", depth_entries(add)}, {"symbolsToRemove", depth_entries(remove)}});
}

std::string time_and_sales_body(const std::vector<std::string>& add, const std::vector<std::string>& remove) {
    return compact(Json{{"symbolsToAdd", symbol_list(add)}, {"symbolsToRemove", symbol_list(remove)}});
}

Result<std::vector<SymbolSuggest>> read_suggest_answer(std::string_view body) {
    auto parsed = parse_json(body);
    if (!parsed) return shape_error(parsed.error().text());
    const Json& answer = *parsed;
    if (!answer.is_object()) return shape_error("the answer is not an object");
    std::vector<SymbolSuggest> out;
    auto root = answer.find("root");
    if (root == answer.end() || root->is_null()) return out;
    if (!root->is_object()) return shape_error("invalid type for \"root\": expected an object");
    auto suggests = root->find("suggests");
    if (suggests == root->end() || suggests->is_null()) return out;
    if (!suggests->is_array()) return shape_error("invalid type for \"suggests\": expected a list");
    for (const auto& hit : *suggests) {
        auto one = read_suggest(hit);
        // One malformed hit fails the whole answer; the hits read before it are dropped.
        if (!one) return one.error();
        out.push_back(std::move(*one));
    }
    return out;
}

Result<Instrument> read_instrument_answer(std::string_view body) {
    auto parsed = parse_json(body);
    if (!parsed) return shape_error(parsed.error().text());
    // No field is checked here: read_record decides what makes an Instrument, and its failure only
    // gets the common prefix.
    auto instrument = wire::read_record<Instrument>(*parsed);
    if (!instrument) return shape_error(instrument.error().text());
    return std::move(*instrument);
}

}  // namespace tallyvox::dxtrade
