// The simdjson envelope reader against the nlohmann one: for the whole input and for each of its
// "|"-separated parts (so that recorded frames seed whole envelopes), both must give the same
// message, member for member, or both none. Any difference aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/dxtrade/protocol/envelope_text.hpp"
#include "tests/support/dxtrade_message_text.hpp"

namespace {

// A short-locate message without its creation time is stamped with the clock's second, which can
// turn between two readings; the fast reading is taken between two reference readings, and must
// equal one of them.
void compare(std::string_view text) {
    using namespace tallyvox::dxtrade;
    std::string reference = exact::message_text(decode_envelope_text_with_nlohmann(text));
    std::string fast = exact::message_text(decode_envelope_text(text));
    if (fast == reference) return;
    reference = exact::message_text(decode_envelope_text_with_nlohmann(text));
    if (fast == reference) return;
    std::fprintf(stderr, "readers differ on %zu bytes:\n%.*s\nsimdjson: %s\nnlohmann: %s\n", text.size(),
                 static_cast<int>(text.size()), text.data(), fast.c_str(), reference.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    compare(input);
    size_t start = 0;
    while (start < input.size()) {
        size_t bar = input.find('|', start);
        if (bar == std::string_view::npos) bar = input.size();
        if (bar > start && bar - start < input.size()) compare(input.substr(start, bar - start));
        start = bar + 1;
    }
    return 0;
}
