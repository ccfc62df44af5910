/*
 * Keeps TWS's positions for every reported account and publishes the current account's list after
 * a change, a completed list or an account switch. Records go straight into the held map; during a
 * periodic recheck they are also gathered in a second map, which replaces the first when the list
 * ends. Each publication also tells the market data feed which symbols need quotes. It all runs on
 * the calling thread, so the maps need no lock.
 */
#include "core/ibkr/position_stream.hpp"

#include <chrono>
#include <map>
#include <optional>

#include "core/debug.hpp"
#include "core/ibkr/mapping.hpp"

namespace tallyvox::ibkr {

namespace {

// Positions by account and contract, as TWS last reported them.
using Holdings = std::map<std::string, std::map<int64_t, tws::PositionData>>;

std::vector<Position> positions_of(const Holdings& held, const std::string& account) {
    std::vector<Position> list;
    auto it = held.find(account);
    if (it == held.end()) return list;
    // A position that is not a number (NaN) is kept; only a flat one is left out.
    for (const auto& [con_id, record] : it->second) {
        if (record.position != 0.0) list.push_back(position_from_ibkr(record));
    }
    return list;
}

}  // namespace

void stream_positions(const std::shared_ptr<IbkrHandle>& handle, Sender<BrokerEvent>& events) {
    using Clock = std::chrono::steady_clock;
    const auto& timings = handle->timings();
    const auto& shutdown = *handle->shutdown_flag();
    // Stays empty when there is no client or the request fails; the loop below is then skipped and
    // the function returns.
    std::optional<tws::Subscription> updates;
    if (auto client = handle->client()) {
        auto opened = (*client)->position_updates();
        if (opened) {
            updates = std::move(*opened);
        } else {
            log_line("[ibkr] position updates could not start: " + opened.error().text());
        }
    }
    Holdings held;
    std::optional<Holdings> fresh;  // the whole list asked for again, while it comes
    bool complete = false;          // nothing is published before the first whole list
    std::string shown_account;
    auto last_check = Clock::now();
    // Returns false when the event could not be sent, which ends the loop. An account without
    // positions still publishes an empty list, and a failure to hold quotes is just logged.
    auto publish = [&] {
        const std::string account = handle->current_account();
        auto list = positions_of(held, account);
        shown_account = account;
        if (auto* market_data = handle->market_data()) {
            std::vector<std::string> symbols;
            for (const auto& p : list) {
                if (p.symbol && p.quantity && *p.quantity != 0) symbols.push_back(*p.symbol);
            }
            if (auto r = market_data->hold_position_quotes(symbols); !r) log_line("[ibkr] " + r.error().text());
        }
        return events.send(events::Positions{account, std::move(list)});
    };
    tws::Incoming message;
    while (updates && !shutdown.load()) {
        auto got = updates->next(timings.poll_slice, message);
        if (got == tws::Subscription::Status::Ended) break;
        if (got == tws::Subscription::Status::Message) {
            if (const auto* record = std::get_if<tws::PositionData>(&message)) {
                held[record->account][record->contract.con_id] = *record;
                // Updates go to both maps, so the page keeps getting changes while the new list is
                // still coming in.
                if (fresh) (*fresh)[record->account][record->contract.con_id] = *record;
                if (complete && record->account == handle->current_account() && !publish()) break;
            } else if (std::holds_alternative<tws::PositionEnd>(message)) {
                // A whole list replaces what was held: a position missing from it is gone.
                if (fresh) held = std::move(*fresh);
                // Moving from the optional leaves it engaged; without this reset no further
                // recheck would ever be asked for.
                fresh.reset();
                complete = true;
                if (!publish()) break;
            }
        }
        // Checked after timeouts too, so an account switch is published even when no position
        // changes.
        if (complete && handle->current_account() != shown_account && !publish()) break;
        if (!fresh && Clock::now() - last_check >= timings.position_poll) {
            last_check = Clock::now();
            auto client = handle->client();
            if (!client) break;
            fresh.emplace();
            // A failed request must not leave the marker set, or it would block later rechecks.
            // The next try comes a full position_poll later, as last_check has already moved.
            if (!(*client)->request_positions_again()) fresh.reset();
        }
    }
    if (updates) updates->cancel();
    log_line("[ibkr] position stream thread exited");
}

}  // namespace tallyvox::ibkr
