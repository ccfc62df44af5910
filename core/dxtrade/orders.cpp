// The order operations of the DXtrade handle: place (with its margin pre-check beside it), cancel, close,
// and the order-history replay. None waits for the stream; results arrive there later.
#include "core/debug.hpp"
#include "core/dxtrade/handle.hpp"
#include "core/dxtrade/mapping/order_body.hpp"
#include "core/net/http_client.hpp"
#include "core/order_marks.hpp"

namespace tallyvox::dxtrade {

namespace {

// The body of a success answer; an error status or a transport failure as an HttpError.
Result<std::string> success_text(Result<net::HttpResponse> answer) {
    auto checked = net::require_success(std::move(answer));
    if (!checked) return checked.error();
    return std::move(checked->body);
}

}  // namespace

Result<std::string> DxTradeHandle::place_order(const std::string& symbol, const Coded<Side>& side,
                                               const Coded<OrderType>& order_type, double quantity,
                                               std::optional<double> limit_price, std::optional<double> stop_price,
                                               const Coded<TimeInForce>& tif,
                                               std::optional<std::string> position_effect,
                                               std::optional<std::string> instrument_id) {
    mark_order_hop(OrderHop::Handle);
    std::string account = account_id->copy().value_or("");
    OrderTicket ticket{symbol,      side, order_type, quantity, limit_price, stop_price, tif, std::move(position_effect),
                       std::move(instrument_id)};
    std::string payload = order_body(ticket, account, default_stock_route,
                                     gwt_request_id(gwt_number(random_128()), tracking_id));
    HeaderList headers = auth_headers();
    log_line("[order] payload: " + payload);

    // The pre-check is advisory: whatever it answers, the order goes out. So it goes out beside
    // the order instead of before it, and its answer is logged when it comes.
    std::string precheck_url = base_url + "/api/prospectiveMetrics/orders/single";
    log_line("[order] POST " + precheck_url + " (pre-check)");
    mark_order_hop(OrderHop::PrecheckCall);
    prechecks->send({precheck_client ? precheck_client : client, precheck_url, headers, payload, precheck_limit});

    std::string order_url = base_url + "/api/orders/single";
    log_line("[order] POST " + order_url + " (order)");
    mark_order_hop(OrderHop::OrderCall);
    auto answer = client->post(order_url, headers, payload, order_limit);
    mark_order_hop(OrderHop::OrderAnswer);
    return success_text(std::move(answer));
}

Result<void> DxTradeHandle::ping(std::chrono::milliseconds limit) {
    // The order request goes out on this client: its answering at all is what counts.
    auto answer = client->request("GET", base_url + "/api/users/settings", auth_headers(), std::nullopt, limit);
    if (!answer) return answer.error();
    return Result<void>::success();
}

std::optional<std::string> DxTradeHandle::placed_order_id(const std::string& answer) const {
    auto parsed = parse_json(answer);
    if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
    auto it = parsed->find("orderId");
    if (it == parsed->end()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
    return std::nullopt;
}

Result<std::string> DxTradeHandle::cancel_order(const std::string& account, const std::string& order_chain_id) {
    std::string url = base_url + "/api/orders/cancel?" +
                      net::query_string({{"accountId", account}, {"orderChainId", order_chain_id}});
    return success_text(client->request("DELETE", url, auth_headers()));
}

Result<std::string> DxTradeHandle::close_position(const std::string& position_code, const std::string& symbol) {
    std::string request_id = gwt_request_id(gwt_number(random_128()), uuid_v4(random_128()));
    std::string body = close_position_body(account_id->copy(), position_code, symbol, request_id);
    return success_text(client->post(base_url + "/api/positions/close", auth_headers(), body));
}

Result<void> DxTradeHandle::request_order_history(int64_t from, int64_t to) {
    std::string url = base_url + "/api/orders/historyToOrders?" +
                      net::query_string({{"from", std::to_string(from)}, {"to", std::to_string(to)}});
    // The orders come back on the stream; the answer itself carries nothing we use.
    (void)client->post(url, auth_headers(), std::string());
    return Result<void>::success();
}

}  // namespace tallyvox::dxtrade
