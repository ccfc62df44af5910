#pragma once
// Bounds on what a broker may hand the program: every text the state keeps, and the number of
// orders one message may carry. A real day stays far below them; a server that sends more (a
// symbol of megabytes, a list of millions) must not take the program and the page down.
#include <cstddef>
#include <string>

#include "core/broker_event.hpp"

namespace tallyvox {

// A symbol, an id, a reason: longer texts are cut to this many bytes, at a UTF-8 boundary.
inline constexpr size_t kMaxBrokerText = 256;
// Orders in one message, and in the session's order list.
inline constexpr size_t kMaxOrders = 100000;
// Legs of one order, and extra fields of one instrument: a real one has a handful.
inline constexpr size_t kMaxListedParts = 64;

// Cuts `text` to kMaxBrokerText bytes; true when it was cut.
bool bound_text(std::string& text);

// Bounds every text the event's records carry and its list of orders. A cut text is noted on the
// debug log, a cut list on standard error.
void bound_broker_event(BrokerEvent& event);

}  // namespace tallyvox
