#include "core/ibkr/streamer.hpp"

#include <thread>

#include "core/debug.hpp"
#include "core/ibkr/fetch.hpp"
#include "core/ibkr/mapping.hpp"
#include "core/ibkr/order_stream.hpp"

namespace tallyvox::ibkr {

namespace {

void run_order_stream(tws::Subscription updates, std::shared_ptr<IbkrHandle> handle, Sender<BrokerEvent> events,
                      std::shared_ptr<std::atomic<bool>> shutdown) {
    stream_order_updates(updates, *handle, events, *shutdown);
    updates.cancel();
    log_line("[ibkr] order stream thread exited");
}

void run_pnl_stream(tws::Subscription pnl, std::shared_ptr<IbkrHandle> handle, Sender<BrokerEvent> events) {
    const std::string account = handle->current_account();
    const auto slice = handle->timings().poll_slice;
    tws::Incoming message;
    while (true) {
        auto got = pnl.next(slice, message);
        if (got == tws::Subscription::Status::Ended) break;
        if (got == tws::Subscription::Status::Timeout) {
            if (handle->shutdown_flag()->load()) break;
            continue;
        }
        if (auto* notice = std::get_if<tws::ErrorNotice>(&message)) {
            if (tws::is_warning_code(notice->code)) continue;
            log_line("[ibkr] P&L stream ended by TWS: " + notice->message);
            break;
        }
        const auto* update = std::get_if<tws::PnL>(&message);
        if (!update) continue;
        std::optional<AccountMetrics> summary;
        {
            auto client = handle->client();
            if (!client) break;
            summary = fetch_account_summary(**client, account);
        }
        if (!events.send(events::AccountMetrics{account, metrics_from_pnl(summary, *update)})) break;
    }
    pnl.cancel();
    log_line("[ibkr] P&L stream thread exited");
}

void poll_positions(const std::shared_ptr<IbkrHandle>& handle, Sender<BrokerEvent>& events) {
    const auto& timings = handle->timings();
    const auto& shutdown = *handle->shutdown_flag();
    Millis waited{0};
    while (true) {
        if (waited < timings.position_poll) {
            if (shutdown.load()) break;
            std::this_thread::sleep_for(timings.poll_slice);
            waited += timings.poll_slice;
            continue;
        }
        std::string account;
        std::vector<Position> positions;
        {
            // The client is held only for the request, never across the wait.
            auto client = handle->client();
            if (!client) break;
            account = handle->current_account();
            positions = fetch_positions(**client, account);
        }
        if (!events.send(events::Positions{account, std::move(positions)})) break;
        waited = Millis{0};
    }
    log_line("[ibkr] position polling thread exited");
}

}  // namespace

IbkrStreamer::IbkrStreamer(tws::Subscription order_updates, tws::Subscription pnl,
                           std::shared_ptr<IbkrHandle> handle, std::shared_ptr<std::atomic<bool>> shutdown)
    : order_updates_(std::move(order_updates)),
      pnl_(std::move(pnl)),
      handle_(std::move(handle)),
      shutdown_(std::move(shutdown)) {}

Result<EventStream> IbkrStreamer::start() {
    if (started_) return Error::config("IBKR streamer already started");
    started_ = true;
    auto [sender, receiver] = Channel<BrokerEvent>::make();
    std::thread streamer([events = std::move(sender), orders = std::move(order_updates_), pnl = std::move(pnl_),
                          handle = handle_, shutdown = shutdown_]() mutable {
        std::thread(run_order_stream, std::move(orders), handle, events, shutdown).detach();
        std::thread(run_pnl_stream, std::move(pnl), handle, events).detach();
        poll_positions(handle, events);
    });
    return EventStream{std::move(receiver), std::move(streamer)};
}

}  // namespace tallyvox::ibkr
