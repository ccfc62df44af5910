#pragma once
// Event payloads on their way into the page. A payload object is sent member by member, and
// the members of its object members one by one; a member whose JSON text is the same as in the
// event's previous payload is sent as a reference, and the page reuses the value it parsed then.
// Listeners still get one complete payload per event; the page only parses what changed.
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "gui/shell/bridge_script.hpp"

namespace tallyvox::gui {

class PayloadDelivery {
public:
    // The page call that hands `payload_json` to every listener of `event`, given that the page
    // received every call this object made since the last `forget`.
    PageCall call(std::string_view event, const std::string& payload_json);
    // The page was (re)loaded: it holds nothing of earlier payloads.
    void forget();

private:
    struct Member {
        std::string key;                              // the key's JSON text
        std::string value;                            // the value's JSON text, when not split
        std::vector<std::pair<std::string, std::string>> parts;  // key and value texts of a split object
        bool split = false;
    };
    struct Held {
        std::vector<Member> members;
        unsigned since_full = 0;
        std::chrono::steady_clock::time_point full_at;
    };
    std::map<std::string, Held, std::less<>> held_;
};

// The members of the JSON object text `text` (surrounding white space allowed), as key and value
// texts in their order; false when the text is not one well-nested object.
bool split_object(std::string_view text, std::vector<std::pair<std::string_view, std::string_view>>& members);

}  // namespace tallyvox::gui
