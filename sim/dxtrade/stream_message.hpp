#pragma once
// What the simulated trading desk hands back: stream messages to push, REST answers to send.
#include <optional>
#include <string>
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
    int status = 200;
    std::string body;
};

}  // namespace tallyvox::sim
