/*
 * Turns the JSON bodies of short-locate answers into refusal texts and words the log line for a
 * Cookie header. Both readers first parse the body through one helper and answer nothing unless it
 * is an object, so malformed input means no reason found, not a failure.
 */
#include "core/dxtrade/short_locate_refusal.hpp"

#include <nlohmann/json.hpp>

#include "core/dxtrade/protocol/cookie_jar.hpp"

namespace tallyvox::dxtrade {

using nlohmann::json;

namespace {

json parse_object(std::string_view body) {
    // With exceptions off, a parse error gives a discarded value, which fails the object test just
    // as an array does.
    json value = json::parse(body, nullptr, false);
    return value.is_object() ? value : json();
}

// The pointer reaches into the object, so it holds only while the caller's json lives.
const std::string* text_member(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

std::optional<std::string> sls_refusal_reason(std::string_view body) {
    json answer = parse_object(body);
    if (!answer.is_object()) return std::nullopt;
    const std::string* status = text_member(answer, "status");
    if (status == nullptr || (*status != "FAILED" && *status != "ERROR")) return std::nullopt;
    const std::string* message = text_member(answer, "message");
    return message != nullptr ? *message : std::string("unknown error");
}

std::optional<std::string> parse_sls_error(std::string_view body) {
    json answer = parse_object(body);
    if (!answer.is_object()) return std::nullopt;
    for (const char* key : {"message", "error"}) {
        const std::string* text = text_member(answer, key);
        // An empty message does not end the search: the error text is tried next.
        if (text != nullptr && !text->empty()) return "REJECTED: " + *text;
    }
    return std::nullopt;
}

std::string cookie_keys_line(std::string_view cookie_header) {
    return "[sls] Cookie keys: " + quoted_list(cookie_keys(cookie_header)) +
           " (len=" + std::to_string(cookie_header.size()) + ")";
}

}  // namespace tallyvox::dxtrade
