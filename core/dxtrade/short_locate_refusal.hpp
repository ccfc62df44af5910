#pragma once
// How the short-locate endpoint says no: a refusal inside a success answer, or a reason inside
// an error answer's body.
#include <optional>
#include <string>
#include <string_view>

namespace tallyvox::dxtrade {

// A success answer whose body is a JSON object with status exactly "FAILED" or "ERROR" is a
// refusal; its reason is message when that is a text, else "unknown error". Nothing otherwise.
std::optional<std::string> sls_refusal_reason(std::string_view body);

// "REJECTED: {message}" when the body is a JSON object with a non-empty text message, else
// "REJECTED: {error}" for a non-empty text error; nothing otherwise.
std::optional<std::string> parse_sls_error(std::string_view body);

// "[sls] Cookie keys: ["a", "b"] (len=N)" for a rendered Cookie header: names only, never values;
// N is the header's length in bytes.
std::string cookie_keys_line(std::string_view cookie_header);

}  // namespace tallyvox::dxtrade
