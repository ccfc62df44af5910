/*
 * Translates the desk's answer into the server's HTTP answer, moving headers and body across,
 * supplying a content type when the desk gave none and turning a fault into a dropped or hanging
 * connection.
 */
#include "sim/dxtrade/trading_routes.hpp"

namespace tallyvox::sim {

std::optional<HttpAnswer> trading_answer(SimTradingDesk& desk, const HttpCall& call,
                                         const std::string& session_account) {
    auto desk_answer = desk.answer(call.method, call.target, call.body, session_account);
    if (!desk_answer) return std::nullopt;
    HttpAnswer out;
    out.status = desk_answer->status;
    bool typed = false;
    for (const auto& [name, value] : desk_answer->headers) typed = typed || name == "Content-Type";
    if (!typed) {
        const std::string& b = desk_answer->body;
        // Judged by the first character alone: {"a":1} and [] go out as JSON, while an empty body
        // or one with a leading space is plain text.
        bool json_body = !b.empty() && (b[0] == '{' || b[0] == '[');
        out.headers.emplace_back("Content-Type",
                                 json_body ? "application/json;charset=UTF-8" : "text/plain; charset=utf-8");
    }
    for (auto& header : desk_answer->headers) out.headers.push_back(std::move(header));
    out.body = std::move(desk_answer->body);
    switch (desk_answer->fault) {
        case DeskAnswer::Fault::None: break;
        case DeskAnswer::Fault::Reset: out.disposition = HttpAnswer::Disposition::Drop; break;
        case DeskAnswer::Fault::Stall: out.disposition = HttpAnswer::Disposition::Hang; break;
    }
    return out;
}

}  // namespace tallyvox::sim
