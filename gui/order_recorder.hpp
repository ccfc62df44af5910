#pragma once
// What a session hands its order lists to: the order logger in the program, a recording one in
// tests.
#include <chrono>
#include <string>
#include <vector>

#include "core/types.hpp"

namespace tallyvox::gui {

class OrderRecorder {
public:
    virtual ~OrderRecorder() = default;
    // Never blocks; an empty list is not sent.
    virtual void log_orders(const std::string& account_id, const std::vector<Order>& orders) = 0;
    // Asks the writer to finish; a failed send is ignored.
    virtual void shutdown() = 0;
    // Asks the writer to finish what is queued and waits for it at most `limit`; true when it
    // has finished.
    virtual bool finish_within(std::chrono::milliseconds limit) = 0;
};

}  // namespace tallyvox::gui
