#pragma once
// The three background threads of an Interactive Brokers session: the position updates (on the
// streamer thread itself), the order-update stream and the P&L stream.
#include <atomic>
#include <memory>
#include <string>

#include "core/broker.hpp"
#include "core/ibkr/handle.hpp"
#include "core/ibkr/tws/client.hpp"

namespace tallyvox::ibkr {

class IbkrStreamer : public BrokerStreamer {
public:
    // `pnl_account` is the account `pnl` was opened for.
    IbkrStreamer(tws::Subscription order_updates, tws::Subscription pnl, std::string pnl_account,
                 std::shared_ptr<IbkrHandle> handle, std::shared_ptr<std::atomic<bool>> shutdown);
    // The returned thread follows the positions; the order and P&L threads it spawns are detached and
    // end when the client is gone, the flag is set or nobody receives events.
    Result<EventStream> start() override;

private:
    tws::Subscription order_updates_;
    tws::Subscription pnl_;
    std::string pnl_account_;
    std::shared_ptr<IbkrHandle> handle_;
    std::shared_ptr<std::atomic<bool>> shutdown_;
    bool started_ = false;
};

}  // namespace tallyvox::ibkr
