// The streamer of an IBKR session: one thread per subscription (order updates
// with their executions, P&L, the quotes asked for) and the position polling
// thread that starts them, ends with the connection and joins them, so that a
// stopped stream leaves no thread of ours behind.

#include "ibkr/streamer.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/core.h>

#include "ibkr/connector.hpp"
#include "ibkr/history.hpp"
#include "ibkr/snapshots.hpp"

namespace zelkora::ibkr {

namespace {

using Clock = std::chrono::steady_clock;

// How long a thread with nothing to do waits before looking at the shutdown flag again.
constexpr std::chrono::milliseconds kIdleSlice{100};

// Whether the client's connection to TWS has ended (or the handle has let it go).
bool connection_gone(const IbkrHandle& handle) {
    Result<ClientPtr> client = handle.client();
    return !client || !(*client)->is_connected();
}

// Executions waiting for their commission reports, which TWS sends right after
// them; one whose report does not come within the grace is shown without it.
class FillsInFlight {
public:
    explicit FillsInFlight(std::chrono::milliseconds grace) : grace_(grace) {}

    void on_execution(const tws::Execution& execution, const std::string& account, Clock::time_point now,
                      std::vector<Fill>& ready) {
        Pending pending{FillJoiner(account, std::numeric_limits<std::int64_t>::min(),
                                   std::numeric_limits<std::int64_t>::max()),
                        now + grace_};
        pending.joiner.on_execution(execution);
        if (auto early = early_reports_.find(execution.exec_id); early != early_reports_.end()) {
            pending.joiner.on_commission(early->second);
            early_reports_.erase(early);
            take(pending, ready);
            return;
        }
        pending_.insert_or_assign(execution.exec_id, std::move(pending));
    }

    void on_commission(const tws::CommissionReport& report, std::vector<Fill>& ready) {
        auto pending = pending_.find(report.exec_id);
        if (pending == pending_.end()) {
            // A report ahead of its execution; a stray one is forgotten with the rest.
            if (early_reports_.size() >= kMaxEarlyReports) early_reports_.clear();
            early_reports_.insert_or_assign(report.exec_id, report);
            return;
        }
        pending->second.joiner.on_commission(report);
        take(pending->second, ready);
        pending_.erase(pending);
    }

    void release_due(Clock::time_point now, std::vector<Fill>& ready) {
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->second.due > now) {
                ++it;
                continue;
            }
            take(it->second, ready);
            it = pending_.erase(it);
        }
    }

private:
    struct Pending {
        FillJoiner joiner;  // one execution: the history's mapping and join rules
        Clock::time_point due;
    };
    static constexpr std::size_t kMaxEarlyReports = 1000;

    static void take(Pending& pending, std::vector<Fill>& ready) {
        // A stream cannot fail for one execution: it is named, never dropped unseen.
        if (auto e = pending.joiner.unreadable().failure()) diagnostics::write(fmt::format("[ibkr] {}\n", e->message()));
        for (Fill& fill : pending.joiner.take()) ready.push_back(std::move(fill));
    }

    std::chrono::milliseconds grace_;
    std::map<std::string, Pending> pending_;
    std::map<std::string, tws::CommissionReport> early_reports_;
};

bool send_fills(const EventSender& sender, std::vector<Fill>& fills) {
    for (Fill& fill : fills) {
        if (!sender.send(events::FillUpdate{std::move(fill)})) return false;
    }
    fills.clear();
    return true;
}

// The order stream thread: one event per order status or open order of a known
// order, one per execution (with its commission report).
void stream_order_updates(tws::Subscription<tws::OrderUpdate> updates, OrderTracker tracker,
                          const std::shared_ptr<const IbkrHandle>& handle, const EventSender& sender,
                          const std::atomic<bool>& shutdown) {
    struct Farewell {
        ~Farewell() { diagnostics::debug("[ibkr] order stream thread exited\n"); }
    } farewell;
    FillsInFlight fills(tws::kDefaultCommissionGrace);
    std::vector<Fill> ready;
    while (!shutdown.load()) {
        std::optional<tws::OrderUpdate> item = updates.next(kIdleSlice);
        fills.release_due(Clock::now(), ready);
        if (!send_fills(sender, ready)) return;
        if (!item) {
            // The stream ends only with the connection: nothing more will come.
            if (updates.done()) return;
            continue;
        }
        std::optional<Order> order;
        const std::string account = handle->active_account();
        if (const auto* status = std::get_if<tws::OrderStatus>(&*item)) {
            order = tracker.on_status(status_item(*status), account);
        } else if (const auto* open = std::get_if<tws::OpenOrder>(&*item)) {
            order = tracker.on_open_order(open_order_item(*open), account);
        } else if (const auto* execution = std::get_if<tws::Execution>(&*item)) {
            fills.on_execution(*execution, account, Clock::now(), ready);
        } else if (const auto* report = std::get_if<tws::CommissionReport>(&*item)) {
            fills.on_commission(*report, ready);
        }
        // Notices carry nothing we show.
        if (order && !sender.send(events::OrdersSnapshot{account, {std::move(*order)}})) return;
        if (!send_fills(sender, ready)) return;
    }
}

PnlItem pnl_item(const tws::PnL& pnl) { return PnlItem{pnl.daily_pnl, pnl.unrealized_pnl, pnl.realized_pnl}; }

// The P&L stream thread: a burst of P&L messages is one update (the latest
// figures win), and the account summary under them is read again at most every
// `summary_every`, not once per message: a gateway sending many a second would
// queue round trips without end and show figures long out of date.
void stream_pnl(tws::Subscription<tws::PnL> updates, const std::shared_ptr<const IbkrHandle>& handle,
                const EventSender& sender, const std::atomic<bool>& shutdown, std::chrono::milliseconds summary_every) {
    struct Farewell {
        ~Farewell() { diagnostics::debug("[ibkr] P&L stream thread exited\n"); }
    } farewell;
    // The account of the session's start, even after a switch.
    const std::string account = handle->active_account();
    std::optional<std::optional<AccountMetrics>> summary;  // none until first read
    Clock::time_point summary_read{};
    while (!shutdown.load()) {
        std::optional<tws::PnL> first = updates.next(kIdleSlice);
        if (!first) {
            if (updates.done()) return;
            continue;
        }
        PnlItem pnl = pnl_item(*first);
        while (std::optional<tws::PnL> later = updates.try_next()) pnl = latest_pnl(pnl, pnl_item(*later));
        if (!summary || Clock::now() - summary_read >= summary_every) {
            Result<ClientPtr> client = handle->client();
            if (!client) return;
            Result<std::optional<AccountMetrics>> read = read_account_summary(**client, account);
            // Without the account's figures the update would blank them: wait for the next one.
            if (!read && !summary) continue;
            if (read) {
                summary = std::move(*read);
                summary_read = Clock::now();
            }
        }
        if (!sender.send(events::MetricsUpdate{overlay_pnl(*summary, pnl), account})) return;
    }
}

// ---- quotes ----

// TWS's answers for a symbol without a live market-data permission.
bool wants_delayed_data(const tws::Error& error) {
    return error.kind == tws::Error::Kind::tws && (error.code == 354 || error.code == 10089);
}

// Tick types 66 and up are the delayed twins of 1 (bid), 2 (ask), 4 (last).
bool apply_tick(PriceQuote& quote, const tws::TickPrice& tick) {
    std::optional<double>* field = nullptr;
    switch (tick.tick_type) {
        case 1: case 66: field = &quote.bid; break;
        case 2: case 67: field = &quote.ask; break;
        case 4: case 68: field = &quote.last; break;
        default: return false;
    }
    if (*field == tick.price) return false;
    *field = tick.price;
    return true;
}

struct QuoteLine {
    PriceQuote quote;
    tws::Subscription<tws::MarketDataUpdate> ticks;
    bool delayed = false;
};

class QuoteStreams {
public:
    QuoteStreams(std::shared_ptr<const IbkrHandle> handle, EventSender sender)
        : handle_(std::move(handle)), sender_(std::move(sender)) {}

    // Subscribes to the symbols asked for since the last call.
    void take_asks() {
        std::vector<std::string> asked;
        {
            const std::shared_ptr<QuoteAsks>& asks = handle_->quote_asks();
            std::lock_guard lock(asks->mutex);
            asked.swap(asks->symbols);
        }
        for (std::string& symbol : asked) {
            if (lines_.contains(symbol)) continue;
            QuoteLine& line = lines_[symbol];
            line.quote.symbol = symbol;
            subscribe(line);
        }
    }

    // Hands on what arrived; false when the consumer is gone.
    bool pump(bool& any) {
        for (auto it = lines_.begin(); it != lines_.end();) {
            QuoteLine& line = it->second;
            while (std::optional<tws::MarketDataUpdate> update = line.ticks.try_next()) {
                any = true;
                if (!apply(line, *update)) continue;
                if (!sender_.send(events::PriceUpdate{line.quote, line.delayed})) return false;
            }
            if (!line.ticks.done() || line.ticks.state() != tws::StreamState::failed) {
                ++it;
                continue;
            }
            const tws::Error error = line.ticks.error().value_or(tws::Error{});
            if (wants_delayed_data(error) && switch_to_delayed()) {
                subscribe(line);
                ++it;
                continue;
            }
            diagnostics::write(fmt::format("Quotes for {} failed: {}\n", it->first, error.message));
            it = lines_.erase(it);
        }
        return true;
    }

private:
    void subscribe(QuoteLine& line) {
        Result<ClientPtr> client = handle_->client();
        if (!client) return;
        auto ticks = (*client)->req_mkt_data(tws::Contract::stock(line.quote.symbol));
        if (!ticks) {
            diagnostics::write(fmt::format("Quotes for {} failed: {}\n", line.quote.symbol, ticks.error().message));
            return;
        }
        line.ticks = std::move(*ticks);
        line.delayed = delayed_;
    }

    // Delayed data (type 3) from now on, for this connection's requests; once.
    bool switch_to_delayed() {
        if (delayed_) return false;
        Result<ClientPtr> client = handle_->client();
        if (!client || !(*client)->req_market_data_type(3)) return false;
        delayed_ = true;
        return true;
    }

    static bool apply(QuoteLine& line, const tws::MarketDataUpdate& update) {
        if (const auto* type = std::get_if<tws::MarketDataType>(&update)) {
            line.delayed = type->type == 3 || type->type == 4;
            return false;
        }
        if (const auto* tick = std::get_if<tws::TickPrice>(&update)) {
            if (tick->tick_type >= 66) line.delayed = true;
            return apply_tick(line.quote, *tick);
        }
        return false;
    }

    std::shared_ptr<const IbkrHandle> handle_;
    EventSender sender_;
    std::map<std::string, QuoteLine> lines_;
    bool delayed_ = false;
};

// The polling thread's own work: positions every few seconds, the quotes asked
// for as they come; until the connection ends or a stop is asked for.
void poll_positions_and_quotes(const std::shared_ptr<const IbkrHandle>& handle, const EventSender& sender,
                               const std::atomic<bool>& shutdown, std::chrono::milliseconds poll_every) {
    struct Farewell {
        ~Farewell() { diagnostics::debug("[ibkr] position polling thread exited\n"); }
    } farewell;
    QuoteStreams quotes(handle, sender);
    auto next_positions = Clock::now() + poll_every;
    for (;;) {
        // A connection that has ended brings nothing more: stop, so the channel disconnects.
        if (shutdown.load() || connection_gone(*handle)) return;
        quotes.take_asks();
        bool any = false;
        if (!quotes.pump(any)) return;
        if (Clock::now() >= next_positions) {
            Result<ClientPtr> client = handle->client();
            if (!client) return;
            const std::string account = handle->active_account();
            // A failed fetch is no news about the positions: nothing is sent for it.
            Result<std::vector<Position>> positions = read_positions(**client, account);
            if (positions && !sender.send(events::PositionsSnapshot{account, std::move(*positions)})) return;
            next_positions = Clock::now() + poll_every;
        }
        if (!any) std::this_thread::sleep_for(kIdleSlice);
    }
}

// TWS sends nothing on a quiet account, so a gateway that hangs with the socket
// open would look like a quiet one: its clock is asked for every so often, and
// each answer tells the consumer the server is still there.
void probe_gateway(const std::shared_ptr<const IbkrHandle>& handle, const EventSender& sender,
                   const std::atomic<bool>& shutdown, std::chrono::milliseconds probe_every) {
    struct Farewell {
        ~Farewell() { diagnostics::debug("[ibkr] gateway probe thread exited\n"); }
    } farewell;
    for (;;) {
        for (auto due = Clock::now() + probe_every; Clock::now() < due;) {
            if (shutdown.load()) return;
            std::this_thread::sleep_for(std::min<Clock::duration>(kIdleSlice, due - Clock::now()));
        }
        Result<ClientPtr> client = handle->client();
        if (!client) return;
        // An unanswered probe sends nothing: the consumer's silence rule decides.
        if ((*client)->current_time(probe_every) && !sender.send(events::Heartbeat{.from_server = true})) return;
    }
}

// Tells a stop that the stream's threads have all finished.
struct Finished {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;

    void mark() {
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        cv.notify_all();
    }
    bool wait(std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, bound, [this] { return done; });
    }
};

}  // namespace

IbkrStreamer::IbkrStreamer(std::unique_ptr<Subscriptions> subscriptions, std::shared_ptr<const IbkrHandle> handle,
                           std::shared_ptr<std::atomic<bool>> shutdown, std::chrono::milliseconds poll_every,
                           std::chrono::milliseconds probe_every)
    : subscriptions_(std::move(subscriptions)),
      shared_handle_(std::move(handle)),
      shutdown_(std::move(shutdown)),
      poll_every_(poll_every),
      probe_every_(probe_every) {}

IbkrStreamer::~IbkrStreamer() = default;

StreamStart IbkrStreamer::run() {
    auto [sender, receiver] = make_channel<BrokerEvent>();
    auto finished = std::make_shared<Finished>();
    std::shared_ptr<const IbkrHandle> handle = shared_handle_;
    std::thread poller([sender = std::move(sender), subscriptions = std::move(subscriptions_),
                        handle = std::move(shared_handle_), shutdown = std::move(shutdown_), finished,
                        poll_every = poll_every_, probe_every = probe_every_]() mutable {
        {
            std::thread orders(stream_order_updates, std::move(subscriptions->orders),
                               std::move(subscriptions->known_orders), handle, sender, std::cref(*shutdown));
            std::thread pnl(stream_pnl, std::move(subscriptions->pnl), handle, sender, std::cref(*shutdown),
                            poll_every);
            std::thread probe(probe_gateway, handle, sender, std::cref(*shutdown), probe_every);
            subscriptions.reset();
            poll_positions_and_quotes(handle, sender, *shutdown, poll_every);
            // The connection has ended or a stop was asked for: the others follow within a slice.
            shutdown->store(true);
            orders.join();
            pnl.join();
            probe.join();
            diagnostics::debug("[ibkr] stream threads exited\n");
            // Our sending end goes here: the consumer sees the end.
            EventSender last = std::move(sender);
        }
        finished->mark();
    });
    // A stop closes the connection under the threads: a request of theirs waiting
    // for its answer fails at once instead of after its bound.
    auto stop = [handle = std::move(handle), finished](std::chrono::milliseconds bound) {
        handle->disconnect();
        return finished->wait(bound);
    };
    return StreamStart{std::move(receiver), std::move(poller), std::move(stop)};
}

}  // namespace zelkora::ibkr
