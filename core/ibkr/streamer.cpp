/*
 * Starts the session's event streams, all sending into one channel whose receiver goes to the
 * caller. The streamer thread launches detached threads for orders and P&L, starts the market data
 * feed, then runs the position stream itself until that ends. The threads share the handle and the
 * StreamEnd, and each records the close reason before its sender is released. The two
 * subscriptions are moved out of the streamer on start, so it can run just once.
 */
#include "core/ibkr/streamer.hpp"

#include <thread>

#include "core/debug.hpp"
#include "core/ibkr/fetch.hpp"
#include "core/ibkr/mapping.hpp"
#include "core/ibkr/order_stream.hpp"
#include "core/ibkr/position_stream.hpp"

namespace tallyvox::ibkr {

namespace {

// Everything is taken by value because the thread running this is detached and must own what it
// uses. The stream function borrows the subscription, so cancelling it is left to this wrapper.
void run_order_stream(tws::Subscription updates, std::shared_ptr<IbkrHandle> handle, Sender<BrokerEvent> events,
                      std::shared_ptr<std::atomic<bool>> shutdown) {
    stream_order_updates(updates, *handle, events, *shutdown);
    updates.cancel();
    log_line("[ibkr] order stream thread exited");
}

bool ends_stream(const tws::Incoming& message) {
    const auto* notice = std::get_if<tws::ErrorNotice>(&message);
    // Warnings and messages of other kinds leave the stream running; any other notice ends it.
    if (!notice || tws::is_warning_code(notice->code)) return false;
    log_line("[ibkr] P&L stream ended by TWS: " + notice->message);
    return true;
}

// The P&L subscription follows the handle's current account: after a switch (also one made
// before the thread started) the old account's subscription is cancelled and the new one's
// opened, and every metrics event carries the account its numbers belong to.
void run_pnl_stream(tws::Subscription pnl, std::string account, std::shared_ptr<IbkrHandle> handle,
                    Sender<BrokerEvent> events) {
    const auto slice = handle->timings().poll_slice;
    tws::Incoming message;
    uint64_t lost_seen = 0;
    // Takes the count as it stands now, so losses from before this thread started don't trigger a
    // new request.
    if (auto client = handle->client()) lost_seen = (*client)->subscriptions_lost();
    while (!handle->shutdown_flag()->load()) {
        bool resubscribe = false;
        if (auto client = handle->client(); client && (*client)->subscriptions_lost() != lost_seen) {
            // TWS's link came back without the subscriptions (1101).
            lost_seen = (*client)->subscriptions_lost();
            resubscribe = true;
        }
        // Both triggers share one path, so a switch and a lost link seen in the same pass cost a
        // single new subscription.
        if (const std::string current = handle->current_account(); current != account || resubscribe) {
            pnl.cancel();
            auto client = handle->client();
            if (!client) break;
            auto followed = (*client)->pnl(current, "");
            if (!followed) {
                log_line("[ibkr] P&L stream for " + current + " could not start: " + followed.error().text());
                break;
            }
            log_line(resubscribe ? "[ibkr] P&L stream requested again for " + current
                                 : "[ibkr] P&L stream follows account " + current);
            pnl = std::move(*followed);
            // Changed only once the new subscription is open, so the name always matches the
            // stream being read.
            account = current;
        }
        // Waiting at most one slice lets the loop notice shutdown, an account switch or a lost
        // link even when no P&L arrives.
        auto got = pnl.next(slice, message);
        if (got == tws::Subscription::Status::Ended) break;
        if (got == tws::Subscription::Status::Timeout) continue;
        if (ends_stream(message)) break;
        const auto* update = std::get_if<tws::PnL>(&message);
        if (!update) continue;
        // Each update costs a summary round trip that can take seconds; the updates that came
        // meanwhile are old news, so only the newest is shown.
        tws::PnL newest = *update;
        bool ended = false;
        while (!ended && pnl.try_next(message) == tws::Subscription::Status::Message) {
            if (const auto* later = std::get_if<tws::PnL>(&message)) newest = *later;
            // An ending notice stops the draining but not the event: with three updates queued
            // before it, the third is still sent, and then the loop exits.
            ended = ends_stream(message);
        }
        std::optional<AccountMetrics> summary;
        {
            auto client = handle->client();
            if (!client) break;
            summary = fetch_account_summary(**client, account);
        }
        // Uses the local account, not the handle's current one, which may have changed during the
        // summary fetch.
        if (!events.send(events::AccountMetrics{account, metrics_from_pnl(summary, newest)})) break;
        if (ended) break;
    }
    pnl.cancel();
    log_line("[ibkr] P&L stream thread exited");
}

}  // namespace

IbkrStreamer::IbkrStreamer(tws::Subscription order_updates, tws::Subscription pnl, std::string pnl_account,
                           std::shared_ptr<IbkrHandle> handle, std::shared_ptr<std::atomic<bool>> shutdown)
    : order_updates_(std::move(order_updates)),
      pnl_(std::move(pnl)),
      pnl_account_(std::move(pnl_account)),
      handle_(std::move(handle)),
      shutdown_(std::move(shutdown)) {}

Result<EventStream> IbkrStreamer::start() {
    // A second start would find both subscriptions already moved away.
    if (started_) return Error::broker("IBKR streamer already started");
    started_ = true;
    auto [sender, receiver] = Channel<BrokerEvent>::make();
    auto end = std::make_shared<StreamEnd>();
    std::thread streamer([events = std::move(sender), orders = std::move(order_updates_), pnl = std::move(pnl_),
                          pnl_account = pnl_account_, handle = handle_, shutdown = shutdown_, end]() mutable {
        // Each thread tells why the connection ended before its copy of the sender goes.
        std::thread([orders = std::move(orders), handle, events, shutdown, end]() mutable {
            run_order_stream(std::move(orders), handle, events, shutdown);
            end->tell(handle->close_reason());
        }).detach();
        // Takes no shutdown flag of its own; run_pnl_stream reads it through the handle.
        std::thread([pnl = std::move(pnl), pnl_account = std::move(pnl_account), handle, events, end]() mutable {
            run_pnl_stream(std::move(pnl), std::move(pnl_account), handle, events);
            end->tell(handle->close_reason());
        }).detach();
        // Has to come before stream_positions, which holds this thread until the position stream
        // ends.
        if (auto* market_data = handle->market_data()) market_data->start(events);
        stream_positions(handle, events);
        end->tell(handle->close_reason());
    });
    // The caller gets the streamer thread alone; joining it doesn't wait for the two detached
    // threads, which keep their own copies of the handle and sender.
    return EventStream{std::move(receiver), std::move(streamer), std::move(end)};
}

}  // namespace tallyvox::ibkr
