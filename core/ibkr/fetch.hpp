#pragma once
// The three request-and-collect routines used at connect time, by the stream threads and by the
// handle. None of them fails: problems give none, or what was gathered so far.
#include <optional>
#include <string>
#include <vector>

#include "core/ibkr/tws/client.hpp"
#include "core/types.hpp"

namespace tallyvox::ibkr {

std::optional<AccountMetrics> fetch_account_summary(tws::Client& client, const std::string& account);
std::vector<Position> fetch_positions(tws::Client& client, const std::string& account);
std::vector<Order> fetch_open_orders(tws::Client& client);

}  // namespace tallyvox::ibkr
