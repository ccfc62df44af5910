// Any bytes from TWS: the frame buffer and the message decoder must neither crash nor loop.
// The first byte picks the server version, the rest is the byte stream after the handshake.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/ibkr/tws/decoder.hpp"
#include "core/ibkr/tws/messages.hpp"
#include "core/ibkr/tws/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tallyvox::ibkr::tws;
    if (size == 0) return 0;
    const int span = kMaxServerVersion - kMinServerVersion + 1;
    const int version = kMinServerVersion + data[0] % span;
    FrameBuffer frames;
    frames.append(reinterpret_cast<const char*>(data + 1), size - 1);
    while (auto payload = frames.next()) {
        size_t leftover = 0;
        auto decoded = decode_message(*payload, version, &leftover);
        if (auto* msg = std::get_if<Incoming>(&decoded)) {
            // Touch the texts so a bad view into the payload would show up under the sanitizer.
            if (auto* e = std::get_if<ErrorNotice>(msg)) (void)e->message.size();
        }
    }
    // The raw payload as one message too, without framing.
    (void)decode_message(std::string(reinterpret_cast<const char*>(data + 1), size - 1), version);
    (void)unescape_unicode(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
