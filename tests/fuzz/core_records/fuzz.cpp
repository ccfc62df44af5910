// Any JSON text read as each record kind: nothing may crash, and a record that reads must write
// valid JSON that reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/dxtrade/protocol/wire_fields.hpp"
#include "core/types.hpp"

namespace {

template <class T>
void round_trip(const tallyvox::Json& json) {
    auto first = tallyvox::dxtrade::wire::read_record<T>(json);
    if (!first) return;
    auto text = tallyvox::to_json_text(*first);
    auto reparsed = tallyvox::parse_json(text);
    if (!reparsed) std::abort();
    auto second = tallyvox::dxtrade::wire::read_record<T>(*reparsed);
    if (!second) std::abort();
    if (tallyvox::to_json_text(*second) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tallyvox;
    auto json = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!json) return 0;
    round_trip<AccountMetrics>(*json);
    round_trip<OrderLeg>(*json);
    round_trip<Order>(*json);
    round_trip<PositionKey>(*json);
    round_trip<Position>(*json);
    round_trip<Instrument>(*json);
    return 0;
}
