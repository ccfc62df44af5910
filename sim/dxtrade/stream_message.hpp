#pragma once
// What the simulated trading desk hands back: stream messages to push, REST answers to send.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tallyvox::sim {

struct StreamMessage {
    std::string type;
    std::optional<std::string> account_id;
    nlohmann::json body;

    // The envelope as compact JSON text.
    std::string envelope() const;
};

using StreamMessages = std::vector<StreamMessage>;

// What a simulated REST endpoint answers.
struct DeskAnswer {
    // Scripted transport faults: drop the connection without an answer, or never answer.
    enum class Fault { None, Reset, Stall };

    DeskAnswer() = default;
    DeskAnswer(int status_, std::string body_, std::vector<std::pair<std::string, std::string>> headers_ = {},
               Fault fault_ = Fault::None)
        : status(status_), body(std::move(body_)), headers(std::move(headers_)), fault(fault_) {}

    int status = 200;
    std::string body;
    // Extra answer headers, such as Set-Cookie, in order.
    std::vector<std::pair<std::string, std::string>> headers;
    Fault fault = Fault::None;
};

}  // namespace tallyvox::sim
