#pragma once
// What the status line says when the broker's orders list moves: each fill as it comes, and the
// fate of an order that was unconfirmed.
#include <string>
#include <unordered_map>
#include <vector>

#include "core/exposure.hpp"
#include "core/types.hpp"

namespace tallyvox {

// A fill seen in the broker's orders list: what to tell, and what it moves the position by.
struct SeenFill {
    std::string text;
    std::string symbol;
    double signed_quantity = 0;  // positive for a buy
};

// Follows the filled quantity of each order from one list to the next.
class FillWatch {
public:
    // Takes the orders as they stand, announcing nothing: what filled before we looked is not news.
    void seed(const std::vector<Order>& orders);
    // "Filled BUY 2 TSLA @ 249.09" for an order now filled in full, "Filled 1 of 2 TSLA" for a part,
    // for each order whose filled quantity grew since the last look. An order not seen before is
    // announced only when it is one of `ours` (just found for an order we sent), so a day's
    // history replayed after a reconnect announces nothing.
    std::vector<SeenFill> look(const std::vector<Order>& orders, const std::vector<std::string>& ours);

private:
    std::unordered_map<std::string, double> filled_;
};

// "AAPL BUY 77: the broker has it, WORKING" or "AAPL BUY 77: the broker never received it".
std::string settlement_notice(const Settlement& settled);

// The key FillWatch follows an order by: its id, else its chain id.
std::string order_key(const Order& order);

}  // namespace tallyvox
