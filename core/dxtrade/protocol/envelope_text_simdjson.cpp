// The envelope read with simdjson. The messages that come many times a second (quotes, trades,
// summaries, orders, positions, account metrics, instruments) are read here; every other type,
// and every text this reader is not sure of, goes to the nlohmann reader, so that each text gives
// the message it always gave.
#include <cstring>
#include <string>
#include <utility>

#include "core/dxtrade/protocol/envelope_text.hpp"
#include "core/dxtrade/protocol/simdjson_fields.hpp"

namespace tallyvox::dxtrade {

namespace {

using sj::element;
using sj::element_type;
using Variant = decltype(DxTradeMessage::value);
// Fills `out` from the body; false when the nlohmann reader must read the text instead.
using BodyReader = bool (*)(element body, const std::string& account, Variant& out);

// A longer text (a long instrument list) is rare; it goes to the nlohmann reader rather than
// grow a thread's parser for good.
constexpr size_t kLongestText = 256 * 1024;

// One per thread, reused from text to text: the parser keeps its buffers, and the text is copied
// behind the padding simdjson reads past the end.
class TextParser {
public:
    TextParser() : parser_(kLongestText) { usable_ = !parser_.allocate(4096, kMaxJsonDepth); }

    // Deeper nesting than kMaxJsonDepth is an error, as are texts simdjson refuses.
    simdjson::simdjson_result<element> parse(std::string_view text) {
        if (!usable_) return simdjson::MEMALLOC;
        if (padded_.size() < text.size() + simdjson::SIMDJSON_PADDING) {
            padded_.resize(text.size() + simdjson::SIMDJSON_PADDING);
        }
        std::memcpy(padded_.data(), text.data(), text.size());
        return parser_.parse(padded_.data(), text.size(), /*realloc_if_needed=*/false);
    }

private:
    simdjson::dom::parser parser_;
    std::string padded_;
    bool usable_ = false;
};

bool quotes(element body, const std::string&, Variant& out) {
    static constexpr std::array<std::string_view, 5> kKeys{"symbol", "bid", "ask", "markPrice", "date"};
    if (!body.is_array()) return false;
    message::Quotes m;
    auto list = sj::array_of(body);
    m.quotes.reserve(list.size());
    for (element e : list) {
        if (!e.is_object()) return false;
        auto f = sj::members(sj::object_of(e), kKeys);
        std::optional<std::string> symbol;
        PriceQuote q;
        if (!sj::opt_text(f[0], symbol) || !sj::opt_number(f[1], q.bid) || !sj::opt_number(f[2], q.ask) ||
            !sj::opt_number(f[3], q.last) || !sj::opt_integer(f[4], q.timestamp)) {
            return false;
        }
        if (!symbol) continue;
        q.symbol = std::move(*symbol);
        m.quotes.push_back(std::move(q));
    }
    out = std::move(m);
    return true;
}

bool trades(element body, const std::string&, Variant& out) {
    static constexpr std::array<std::string_view, 6> kKeys{"symbol", "last", "volume", "quantity", "time",
                                                           "lastDirection"};
    if (!body.is_array()) return false;
    message::Trades m;
    for (element e : sj::array_of(body)) {
        if (!e.is_object()) return false;
        auto f = sj::members(sj::object_of(e), kKeys);
        std::optional<std::string> symbol;
        std::optional<int64_t> quantity, direction;
        PriceQuote q;
        if (!sj::opt_text(f[0], symbol) || !sj::opt_number(f[1], q.last) || !sj::opt_integer(f[2], q.volume) ||
            !sj::opt_integer(f[3], quantity) || !sj::opt_integer(f[4], q.timestamp) ||
            !sj::opt_integer(f[5], direction)) {
            return false;
        }
        if (!symbol) continue;
        q.symbol = std::move(*symbol);
        m.quotes.push_back(std::move(q));
    }
    out = std::move(m);
    return true;
}

// A price of a summary: a number, or a text that is "NaN" or a decimal number.
bool summary_price(const std::optional<element>& v) {
    if (!v || sj::is_number(*v)) return true;
    std::optional<double> ignored;
    return v->is_string() && text_nan_as_none(v->get_string().value_unsafe(), ignored);
}

bool summaries(element body, const std::string&, Variant& out) {
    static constexpr std::array<std::string_view, 8> kKeys{"symbol",        "dayHigh",      "dayLow",       "dayOpen",
                                                           "dayClosePrice", "prevDayClose", "openInterest", "quantity"};
    if (!body.is_array()) return false;
    for (element e : sj::array_of(body)) {
        if (!e.is_object()) return false;
        auto f = sj::members(sj::object_of(e), kKeys);
        std::optional<std::string> symbol;
        std::optional<int64_t> open_interest, quantity;
        if (!sj::opt_text(f[0], symbol) || !summary_price(f[1]) || !summary_price(f[2]) || !summary_price(f[3]) ||
            !summary_price(f[4]) || !summary_price(f[5]) || !sj::opt_integer(f[6], open_interest) ||
            !sj::opt_integer(f[7], quantity)) {
            return false;
        }
    }
    out = message::Summaries{};
    return true;
}

template <class Record>
bool record_list(element body, std::vector<Record>& out) {
    if (!body.is_array()) return false;
    auto list = sj::array_of(body);
    out.reserve(list.size());
    for (element e : list) {
        if (!sj::read_record(e, out.emplace_back())) return false;
    }
    return true;
}

bool account_metrics(element body, const std::string& account, Variant& out) {
    static constexpr std::array<std::string_view, 1> kKeys{"allMetrics"};
    if (!body.is_object()) return false;
    auto f = sj::members(sj::object_of(body), kKeys);
    message::AccountMetrics m{account, {}};
    if (!f[0] || !sj::read_record(*f[0], m.metrics)) return false;
    out = std::move(m);
    return true;
}

bool orders(element body, const std::string& account, Variant& out) {
    message::Orders m{account, {}};
    if (!record_list(body, m.orders)) return false;
    for (Order& o : m.orders) fill_in_order(o, account);
    out = std::move(m);
    return true;
}

bool positions(element body, const std::string& account, Variant& out) {
    message::Positions m{account, {}};
    if (!record_list(body, m.positions)) return false;
    out = std::move(m);
    return true;
}

bool instruments(element body, const std::string&, Variant& out) {
    message::Instruments m;
    if (!record_list(body, m.instruments)) return false;
    out = std::move(m);
    return true;
}

constexpr std::array<std::pair<std::string_view, BodyReader>, 7> kReaders{{
    {"QUOTE", quotes},
    {"TRADE", trades},
    {"SUMMARY", summaries},
    {"ACCOUNT_METRICS", account_metrics},
    {"ORDERS", orders},
    {"POSITIONS", positions},
    {"INSTRUMENTS", instruments},
}};

BodyReader reader_for(std::string_view type) {
    for (const auto& [name, read] : kReaders) {
        if (name == type) return read;
    }
    return nullptr;
}

// The envelope's account as the nlohmann reader writes it; false for a kind it writes as JSON text.
bool account_text(const std::optional<element>& v, std::string& out) {
    if (!v) return true;
    switch (v->type()) {
        case element_type::STRING: out = v->get_string().value_unsafe(); return true;
        case element_type::INT64: out = std::to_string(v->get_int64().value_unsafe()); return true;
        case element_type::UINT64: out = std::to_string(v->get_uint64().value_unsafe()); return true;
        default: return false;
    }
}

}  // namespace

std::optional<DxTradeMessage> decode_envelope_text(std::string_view text) {
    static constexpr std::array<std::string_view, 3> kKeys{"type", "accountId", "body"};
    if (text.size() > kLongestText) return decode_envelope_text_with_nlohmann(text);
    thread_local TextParser parser;
    auto parsed = parser.parse(text);
    // nlohmann reads a few texts simdjson refuses (a leading byte-order mark, integers past 64
    // bits), and refuses every other one itself.
    if (parsed.error()) return decode_envelope_text_with_nlohmann(text);
    element root = parsed.value_unsafe();
    if (!root.is_object()) return std::nullopt;
    auto f = sj::members(sj::object_of(root), kKeys);
    if (!f[0] || !f[0]->is_string()) return std::nullopt;
    BodyReader read = reader_for(f[0]->get_string().value_unsafe());
    std::string account;
    DxTradeMessage m;
    if (!read || !f[2] || !account_text(f[1], account) || !read(*f[2], account, m.value)) {
        return decode_envelope_text_with_nlohmann(text);
    }
    return m;
}

}  // namespace tallyvox::dxtrade
