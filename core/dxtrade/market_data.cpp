// Symbol search, instrument details and the market-data subscriptions of the DXtrade handle.
// Subscriptions only register interest: the data arrives on the stream. A refused one is
// reported, since otherwise it would show only as data that never comes.
#include "core/dxtrade/handle.hpp"
#include "core/dxtrade/mapping/market_body.hpp"
#include "core/net/http_client.hpp"

namespace tallyvox::dxtrade {

Result<std::vector<SymbolSuggest>> DxTradeHandle::search_symbol(const std::string& query) {
    std::string url = base_url + "/api/suggest/multiasset?" +
                      net::query_string({{"text", query},
                                         {"instrumentTypes", "STOCK"},
                                         {"instrumentTypes", "ETF"},
                                         {"groupBy", "NONE"}});
    auto answer = net::require_success(client->get(url, auth_headers()));
    if (!answer) return answer.error();
    return read_suggest_answer(answer->body);
}

Result<Instrument> DxTradeHandle::get_instrument_info(const std::string& symbol) {
    std::string url = base_url + "/api/instruments/info?" +
                      net::query_string({{"symbol", symbol}, {"timezoneOffset", "-300"}, {"withExDividends", "true"}});
    auto answer = net::require_success(client->get(url, auth_headers()));
    if (!answer) return answer.error();
    return read_instrument_answer(answer->body);
}

Result<void> DxTradeHandle::subscribe_quotes(const std::vector<std::string>& symbols) {
    HeaderList headers = auth_headers();
    // Both go out whatever the first answers: each is half of what the stream needs.
    auto instruments = net::require_success(client->put(base_url + "/api/instruments/subscribeInstrumentSymbols",
                                                        headers, instrument_symbols_body(symbols)));
    auto quotes = net::require_success(client->put(base_url + "/api/marketdata", headers, market_data_body(symbols)));
    if (!instruments) return instruments.error();
    if (!quotes) return quotes.error();
    return Result<void>::success();
}

Result<void> DxTradeHandle::subscribe_depth(const std::vector<std::string>& add,
                                            const std::vector<std::string>& remove) {
    auto answer = net::require_success(client->put(base_url + "/api/marketdepth", auth_headers(),
                                                   market_depth_body(add, remove)));
    if (!answer) return answer.error();
    return Result<void>::success();
}

Result<void> DxTradeHandle::subscribe_timeandsale(const std::vector<std::string>& add,
                                                  const std::vector<std::string>& remove) {
    auto answer = net::require_success(client->put(base_url + "/api/timeandsale", auth_headers(),
                                                   time_and_sales_body(add, remove)));
    if (!answer) return answer.error();
    return Result<void>::success();
}

}  // namespace tallyvox::dxtrade
