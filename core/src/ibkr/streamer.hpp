#pragma once
// The streamer of an IBKR session: the order-update and P&L subscriptions
// opened at connect, read on their own threads, and a position poll, all sent
// on as broker events.

#include <atomic>
#include <chrono>
#include <memory>

#include <zelkora/broker.hpp>
#include "ibkr/handle.hpp"

namespace zelkora::ibkr {

class IbkrStreamer final : public BrokerStreamer {
public:
    struct Subscriptions;  // the order-update and P&L subscriptions

    // The positions are read again every `poll_every`; TWS is asked for its time
    // every `probe_every`, each answer passed on as a heartbeat from the server.
    IbkrStreamer(std::unique_ptr<Subscriptions> subscriptions, std::shared_ptr<const IbkrHandle> handle,
                 std::shared_ptr<std::atomic<bool>> shutdown, std::chrono::milliseconds poll_every,
                 std::chrono::milliseconds probe_every);
    ~IbkrStreamer() override;

protected:
    // Starts the position polling thread, which starts the order and P&L threads.
    StreamStart run() override;

private:
    std::unique_ptr<Subscriptions> subscriptions_;
    std::shared_ptr<const IbkrHandle> shared_handle_;
    std::shared_ptr<std::atomic<bool>> shutdown_;
    std::chrono::milliseconds poll_every_;
    std::chrono::milliseconds probe_every_;
};

}  // namespace zelkora::ibkr
