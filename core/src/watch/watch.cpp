// The watch loop: connect, show the account, follow its stream, and when the
// connection goes away reconnect with backoff and show only what changed.

#include <zelkora/watch.hpp>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include <zelkora/broker.hpp>
#include <zelkora/connect.hpp>
#include <zelkora/eastern_time.hpp>
#include <zelkora/timeouts.hpp>

#include "diagnostics.hpp"
#include "watch/view.hpp"

namespace zelkora {

const char* to_string(WatchType type) {
    switch (type) {
        case WatchType::Order: return "order";
        case WatchType::Fill: return "fill";
        case WatchType::Position: return "position";
        case WatchType::Metrics: return "metrics";
        case WatchType::Pnl: return "pnl";
        case WatchType::Locate: return "locate";
        case WatchType::Quote: return "quote";
        case WatchType::Connection: return "connection";
    }
    return "unknown";
}

void WatchStop::request() {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        requested_.store(true);
        wake = waker_;
    }
    requested_cv_.notify_all();
    if (wake) wake();
}

bool WatchStop::wait_until(std::chrono::steady_clock::time_point until) const {
    std::unique_lock lock(mutex_);
    return !requested_cv_.wait_until(lock, until, [this] { return requested_.load(); });
}

void WatchStop::set_waker(std::function<void()> wake) const {
    {
        std::lock_guard lock(mutex_);
        waker_ = wake;
        if (!requested_.load()) return;
    }
    if (wake) wake();
}

namespace watching {
namespace {

// While it lives, a stop request also runs `wake` (to end a wait the stop cannot see).
class WakeOnStop {
public:
    WakeOnStop(const WatchStop& stop, std::function<void()> wake) : stop_(stop) { stop_.set_waker(std::move(wake)); }
    ~WakeOnStop() { stop_.set_waker({}); }
    WakeOnStop(const WakeOnStop&) = delete;
    WakeOnStop& operator=(const WakeOnStop&) = delete;

private:
    const WatchStop& stop_;
};

enum class End { Stopped, ConsumerGone, Lost };

struct Outcome {
    End end = End::Stopped;
    std::string reason;
};

bool emit_all(WatchSink& sink, std::vector<WatchEvent>& events) {
    const auto time = std::chrono::system_clock::now();
    bool open = true;
    for (WatchEvent& event : events) {
        event.time = time;
        if (open && !sink.emit(event)) open = false;
    }
    events.clear();
    return open;
}

WatchEvent connection_event(bool lost, std::string reason, std::optional<std::chrono::milliseconds> retry_in) {
    WatchEvent event;
    event.type = WatchType::Connection;
    event.time = std::chrono::system_clock::now();
    event.record = ConnectionChange{lost, std::move(reason), retry_in};
    return event;
}

// Waits out `wait`; false when the run should end instead. A stop ends the wait at once.
bool pause(std::chrono::milliseconds wait, const WatchStop& stop, Clock::time_point deadline) {
    const auto until = std::min(Clock::now() + wait, deadline);
    if (!stop.wait_until(until)) return false;
    return Clock::now() < deadline;
}

// The longest the loop may wait for the next event: it looks again at the end
// of the run, the silence bound and held metrics, whichever comes first.
Clock::duration next_look(const Timeouts& waits, Clock::time_point now, Clock::time_point deadline,
                          Clock::time_point silent_at) {
    return std::max<Clock::duration>(Clock::duration::zero(),
                                      std::min<Clock::duration>({waits.watch_poll, deadline - now, silent_at - now}));
}

Outcome follow(EventReceiver& events, WatchView& view, WatchSink& sink, const Timeouts& waits,
               const WatchStop& stop, Clock::time_point deadline) {
    const WakeOnStop wake(stop, events.waker());
    // The silence is counted from the connect, then from the last frame that came
    // from the server: a server that hangs right after a connect is noticed too.
    // Every stream reports what the server sends (DXtrade frames and its
    // heartbeat, the gateway's answers to the time probe).
    auto last_heard = Clock::now();
    std::vector<WatchEvent> out;
    for (;;) {
        auto now = Clock::now();
        if (stop.requested() || now >= deadline) return {End::Stopped, {}};
        if (!sink.open()) return {End::ConsumerGone, {}};
        if (now - last_heard >= waits.watch_silence) {
            return {End::Lost, fmt::format("no answer from the server for {} s",
                                           std::chrono::duration_cast<std::chrono::seconds>(now - last_heard).count())};
        }
        auto event = events.recv_timeout(next_look(waits, now, deadline, last_heard + waits.watch_silence));
        now = Clock::now();
        if (event) {
            const auto* beat = std::get_if<events::Heartbeat>(&*event);
            if (!beat || beat->from_server) last_heard = now;
            view.apply(*event, now, out);
        } else if (event.error() == RecvError::Disconnected) {
            return {End::Lost, "the stream ended"};
        }
        view.tick(now, out);
        if (!emit_all(sink, out)) return {End::ConsumerGone, {}};
    }
}

// Ends a stream and its connection. A thread that cannot be ended in time is
// left to finish on its own: it holds its own share of the connection.
void end_stream(StreamStart& stream, const std::shared_ptr<const BrokerHandle>& handle,
                std::chrono::milliseconds bound) {
    const bool finished = stream.stop && stream.stop(bound);
    if (handle) handle->disconnect();
    if (!stream.thread.joinable()) return;
    if (finished) {
        stream.thread.join();
    } else {
        stream.thread.detach();
    }
}

// A connect the run can walk away from: a stop or the end of the run does not
// wait for the login and the snapshot (they take seconds). An abandoned connect
// finishes on its own thread and its session goes with it.
struct PendingConnect {
    std::mutex mutex;
    std::condition_variable done_cv;
    std::optional<Result<BrokerSession>> result;
};

std::optional<Result<BrokerSession>> connect_unless_stopped(const Config& config, const WatchStop& stop,
                                                            Clock::time_point deadline) {
    auto pending = std::make_shared<PendingConnect>();
    std::thread([pending, config] {
        Result<BrokerSession> session = connect(config);
        std::lock_guard lock(pending->mutex);
        pending->result = std::move(session);
        pending->done_cv.notify_all();
    }).detach();
    const WakeOnStop wake(stop, [pending] {
        std::lock_guard lock(pending->mutex);
        pending->done_cv.notify_all();
    });
    std::unique_lock lock(pending->mutex);
    pending->done_cv.wait_until(lock, deadline, [&] { return pending->result.has_value() || stop.requested(); });
    if (pending->result && !stop.requested()) return std::move(pending->result);
    return std::nullopt;
}

// The day's executions as the broker holds them now; a broker that cannot tell
// leaves the stream to report them.
void take_known_fills(const BrokerHandle& handle, const Timeouts& waits, bool reconnected, WatchView& view,
                      std::vector<WatchEvent>& out) {
    Result<std::vector<Fill>> fills = handle.todays_fills(waits.gateway_answer);
    if (!fills) {
        diagnostics::debug(fmt::format("[watch] today's executions not read: {}\n", fills.error().to_string()));
        return;
    }
    view.known_fills(*fills, reconnected, out);
}

// The orders a reconnect found gone while they worked, on a broker that keeps
// the day's orders (Interactive Brokers' completed orders): each is shown as it
// ended; its fills come with the day's executions, read next.
void resolve_gone_orders(const BrokerHandle& handle, const Timeouts& waits, WatchView& view,
                         std::vector<WatchEvent>& out) {
    if (!view.orders_to_resolve()) return;
    Result<std::vector<Order>> todays = handle.todays_orders(waits.gateway_answer);
    if (!todays) {
        diagnostics::debug(fmt::format("[watch] today's orders not read: {}\n", todays.error().to_string()));
        view.resolve_unknown(out);
        return;
    }
    view.resolve(*todays, out);
}

// The same on a broker that pushes the day's history when asked (DXtrade): the
// view resolves the gone orders from the pushed lists within the history window.
void ask_history_for_gone_orders(const BrokerHandle& handle, const Timeouts& waits, WatchView& view) {
    if (!view.orders_to_resolve()) return;
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    constexpr std::int64_t kDayMs = 24LL * 3600 * 1000;
    const std::int64_t from = eastern_midnight_today(now).value_or(now - kDayMs);
    // To the end of New York's day, not to this machine's now: the server's clock may run ahead.
    const std::optional<CivilDate> day = today(now);
    const std::int64_t to = day ? eastern_end_of_day(*day).value_or(now + kDayMs) : now + kDayMs;
    view.await_history(Clock::now() + waits.history_window);
    if (Status asked = handle.request_order_history(from, to); !asked)
        diagnostics::debug(fmt::format("[watch] order history not asked for: {}\n", asked.error().to_string()));
}

std::chrono::milliseconds next_backoff(std::chrono::milliseconds now, const Timeouts& waits) {
    return std::min(now * 2, waits.watch_backoff_max);
}

}  // namespace

Status check_probe(const Config& config) {
    if (config.broker.broker_type != BrokerType::Ibkr) return {};
    const Timeouts& waits = config.timeouts;
    // A quiet gateway is heard only through its answers to the time probe: a probe
    // no more frequent than the silence bound would count a healthy one as lost,
    // and one far more frequent than a person could notice only loads the gateway.
    const auto most = waits.watch_silence - std::chrono::milliseconds{1};
    if (waits.watch_probe >= kShortestProbe && waits.watch_probe <= most) return {};
    return fail(Error::config(fmt::format("`timeouts.watch_probe_ms` ({}) must be from {} to {} (shorter than "
                                          "`timeouts.watch_silence_ms`, {})",
                                          waits.watch_probe.count(), kShortestProbe.count(), most.count(),
                                          waits.watch_silence.count())));
}

// A refusal the server makes on purpose: trying again brings the same answer.
// A server that could not be reached or did not answer in time (a gateway that
// restarts, a platform slow to send its account list) is tried again.
bool beyond_reconnecting(const Error& error) {
    if (error.unreachable()) return false;
    switch (error.kind()) {
        case Error::Kind::ConfigError:
        case Error::Kind::LoginFailed:
        case Error::Kind::LiveAccountGuard: return true;
        case Error::Kind::HttpError: {
            // A client error (an account the server no longer knows, a session it
            // refuses) stays; a timeout or throttling passes, as does a failure without a status.
            const std::optional<std::uint16_t> status = error.http_status();
            return status && *status >= 400 && *status < 500 && *status != 408 && *status != 429;
        }
        default: return false;
    }
}

}  // namespace watching

Status watch(const Config& config, const WatchOptions& options, WatchSink& sink, const WatchStop& stop) {
    using watching::Clock;
    const Timeouts& waits = config.timeouts;
    if (Status probe = watching::check_probe(config); !probe) return probe;
    const auto deadline = options.duration ? Clock::now() + *options.duration : Clock::time_point::max();
    // DXtrade keeps no execution records: its fills are read from the orders'
    // filled quantities, and there is nothing to ask for at a connect.
    const bool fills_from_orders = config.broker.broker_type == BrokerType::Dxtrade;
    watching::WatchView view({.fills_from_orders = fills_from_orders,
                              .metrics_interval = waits.watch_metrics_interval,
                              .quotes = options.quotes});
    bool seeded = false;
    auto backoff = waits.watch_backoff_first;
    for (;;) {
        if (stop.requested() || Clock::now() >= deadline) return {};
        std::optional<Result<BrokerSession>> connected = watching::connect_unless_stopped(config, stop, deadline);
        if (!connected) return {};
        Result<BrokerSession>& session = *connected;
        if (!session) {
            if (!seeded || watching::beyond_reconnecting(session.error())) return fail(session.error());
            if (!sink.emit(watching::connection_event(true, session.error().to_string(), backoff))) return {};
            if (!watching::pause(backoff, stop, deadline)) return {};
            backoff = watching::next_backoff(backoff, waits);
            continue;
        }
        std::vector<WatchEvent> out;
        const bool reconnected = seeded;
        if (!seeded) {
            view.seed(session->state, Clock::now(), out);
            if (!fills_from_orders) watching::take_known_fills(*session->handle, waits, false, view, out);
            seeded = true;
        } else {
            out.push_back(watching::connection_event(false, "reconnected", std::nullopt));
            view.resync(session->state, Clock::now(), out);
            if (!fills_from_orders) {
                watching::resolve_gone_orders(*session->handle, waits, view, out);
                watching::take_known_fills(*session->handle, waits, true, view, out);
            }
        }
        backoff = waits.watch_backoff_first;
        StreamStart stream = BrokerStreamer::start(std::move(session->streamer));
        if (reconnected && fills_from_orders) watching::ask_history_for_gone_orders(*session->handle, waits, view);
        if (!options.quotes.empty()) {
            if (Status subscribed = session->handle->subscribe_quotes(options.quotes); !subscribed)
                diagnostics::write(fmt::format("Failed to subscribe to quotes: {}\n", subscribed.error().to_string()));
        }
        watching::Outcome outcome{watching::End::ConsumerGone, {}};
        if (watching::emit_all(sink, out)) outcome = watching::follow(stream.events, view, sink, waits, stop, deadline);
        watching::end_stream(stream, session->handle, waits.watch_stream_stop);
        if (outcome.end != watching::End::Lost) return {};
        if (!sink.emit(watching::connection_event(true, outcome.reason, backoff))) return {};
        if (!watching::pause(backoff, stop, deadline)) return {};
        backoff = watching::next_backoff(backoff, waits);
    }
}

}  // namespace zelkora
