// The streamer of an IBKR session: one thread per subscription (order updates,
// P&L) and the position polling thread that starts them and ends when the
// connection does.

#include "ibkr/streamer.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <variant>

#include "ibkr/connector.hpp"
#include "ibkr/snapshots.hpp"

namespace zelkora::ibkr {

namespace {

// Whether the client's connection to TWS has ended (or the handle has let it go).
bool connection_gone(const IbkrHandle& handle) {
    Result<ClientPtr> client = handle.client();
    return !client || !(*client)->is_connected();
}

// The order stream thread: one event per order status or open order of a known order.
void stream_order_updates(tws::Subscription<tws::OrderUpdate> subscription, OrderTracker known,
                          std::shared_ptr<const IbkrHandle> handle, EventSender sender,
                          std::shared_ptr<std::atomic<bool>> shutdown) {
    {
        auto updates = std::move(subscription);
        OrderTracker tracker = std::move(known);
        while (!shutdown->load()) {
            std::optional<tws::OrderUpdate> item = updates.try_next();
            if (!item) {
                // The stream ends only with the connection: nothing more will come.
                if (updates.done()) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            std::optional<Order> order;
            std::string account;
            if (const auto* status = std::get_if<tws::OrderStatus>(&*item)) {
                account = handle->active_account();
                order = tracker.on_status(status_item(*status), account);
            } else if (const auto* open = std::get_if<tws::OpenOrder>(&*item)) {
                account = handle->active_account();
                order = tracker.on_open_order(open_order_item(*open), account);
            }
            if (order && !sender.send(events::OrdersSnapshot{account, {std::move(*order)}})) break;
            // Executions, commission reports and notices carry nothing we show.
        }
    }
    diagnostics::write("[ibkr] order stream thread exited\n");
}

void stream_pnl(tws::Subscription<tws::PnL> subscription, std::shared_ptr<const IbkrHandle> handle,
                EventSender sender) {
    {
        auto updates = std::move(subscription);
        // The account of the session's start, even after a switch.
        const std::string account = handle->active_account();
        while (std::optional<tws::PnL> pnl = updates.next()) {
            Result<ClientPtr> client = handle->client();
            if (!client) break;
            // Without the account's figures the update would blank them: wait for the next one.
            Result<std::optional<AccountMetrics>> summary = read_account_summary(**client, account);
            if (!summary) continue;
            AccountMetrics metrics = overlay_pnl(std::move(*summary), PnlItem{pnl->daily_pnl, pnl->unrealized_pnl,
                                                                             pnl->realized_pnl});
            if (!sender.send(events::MetricsUpdate{std::move(metrics), account})) break;
        }
    }
    diagnostics::write("[ibkr] P&L stream thread exited\n");
}

}  // namespace

IbkrStreamer::IbkrStreamer(std::unique_ptr<Subscriptions> subscriptions, std::shared_ptr<const IbkrHandle> handle,
                           std::shared_ptr<std::atomic<bool>> shutdown, std::chrono::milliseconds poll_every)
    : subscriptions_(std::move(subscriptions)),
      shared_handle_(std::move(handle)),
      shutdown_(std::move(shutdown)),
      poll_every_(poll_every) {}

IbkrStreamer::~IbkrStreamer() = default;

StreamStart IbkrStreamer::run() {
    auto [sender, receiver] = make_channel<BrokerEvent>();
    std::thread poller([sender = std::move(sender), subscriptions = std::move(subscriptions_),
                        handle = std::move(shared_handle_), shutdown = std::move(shutdown_),
                        poll_every = poll_every_]() mutable {
        std::thread(stream_order_updates, std::move(subscriptions->orders), std::move(subscriptions->known_orders), handle,
                    sender, shutdown)
            .detach();
        std::thread(stream_pnl, std::move(subscriptions->pnl), handle, sender).detach();
        subscriptions.reset();

        using Clock = std::chrono::steady_clock;
        auto next_poll = Clock::now() + poll_every;
        for (;;) {
            if (const auto now = Clock::now(); now < next_poll) {
                // A connection that has ended brings nothing more: stop, so the channel disconnects.
                if (shutdown->load() || connection_gone(*handle)) break;
                std::this_thread::sleep_for(std::min<Clock::duration>(next_poll - now, std::chrono::seconds(1)));
                continue;
            }
            {
                Result<ClientPtr> client = handle->client();
                if (!client) break;
                const std::string account = handle->active_account();
                // A failed fetch is no news about the positions: nothing is sent for it.
                Result<std::vector<Position>> positions = read_positions(**client, account);
                if (positions && !sender.send(events::PositionsSnapshot{account, std::move(*positions)})) break;
            }  // our client reference goes before the next sleeps
            next_poll = Clock::now() + poll_every;
        }
        diagnostics::write("[ibkr] position polling thread exited\n");
    });
    return StreamStart{std::move(receiver), std::move(poller)};
}

}  // namespace zelkora::ibkr
