// Any text the server could send as one WebSocket frame: split, decoded, turned into events and
// folded into a session state. Nothing may crash, and the state must still serialise.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/dxtrade/protocol/atmosphere.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tallyvox;
    std::string_view frame(reinterpret_cast<const char*>(data), size);
    AppState state;
    // The same frame twice: the second pass meets the state the first one built.
    for (int pass = 0; pass < 2; ++pass) {
        auto parsed = dxtrade::ws::parse_atmosphere_frame(frame);
        for (auto& message : parsed.messages) {
            for (auto& event : std::move(message).into_broker_events()) state.apply(std::move(event));
        }
    }
    std::string json = state.to_json();
    return json.empty() ? -1 : 0;
}
