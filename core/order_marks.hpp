#pragma once
// Time marks along one order's way out, from the command arriving to the order request leaving,
// for the key-to-wire benchmark. Off unless TALLYVOX_ORDER_MARKS is set: a mark then costs one
// test of a flag read once. The marks are the process's, for one order at a time as the
// benchmark presses them; `write_order_marks` puts them on standard error as one line and
// forgets them:
//   "[marks] received=US worker=US handle=US precheck_call=US order_call=US order_answer=US"
// with microseconds since the epoch (0: the hop was not passed).
#include <cstdint>

namespace tallyvox {

enum class OrderHop {
    Received,        // the command reached the program (the window's main thread)
    Worker,          // a worker started the command
    Handle,          // the broker handle started on the order
    PrecheckCall,    // the pre-check handed to its sender, beside the order
    OrderCall,       // the order request handed to the HTTP client
    OrderAnswer,     // the order request answered
};

bool order_marks_on();

// Microseconds since the epoch, the clock the benchmark's key presses and relay use.
int64_t order_mark_now();

// Marks `hop` now.
void mark_order_hop(OrderHop hop);
// Marks `hop` with a time taken earlier.
void mark_order_hop_at(OrderHop hop, int64_t at_us);

// Writes the marks as one line and clears them.
void write_order_marks();

}  // namespace tallyvox
