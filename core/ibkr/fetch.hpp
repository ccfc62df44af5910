#pragma once
// The three request-and-collect routines used at connect time, by the stream threads and by the
// handle. The summary and the open orders never fail: problems give none, or what was gathered
// so far. A positions list is whole or an error (logged here): a partial list would show the
// trader flat in what is missing.
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/ibkr/order_keys.hpp"
#include "core/ibkr/tws/client.hpp"
#include "core/types.hpp"

namespace tallyvox::ibkr {

std::optional<AccountMetrics> fetch_account_summary(tws::Client& client, const std::string& account);
Result<std::vector<Position>> fetch_positions(tws::Client& client, const std::string& account);
// Every client's open orders; each one's key is noted in `keys` when given.
std::vector<Order> fetch_open_orders(tws::Client& client, OrderKeys* keys = nullptr);

}  // namespace tallyvox::ibkr
