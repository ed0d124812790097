#pragma once
// A live stream of the account: the account as it stands, then its changes,
// riding out dropped connections. The front end renders what the sink gets.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <zelkora/config.hpp>
#include <zelkora/error.hpp>
#include <zelkora/records.hpp>

namespace zelkora {

struct WatchOptions {
    std::vector<std::string> quotes;  // symbols whose quotes are streamed too
    std::optional<std::chrono::milliseconds> duration;  // the run ends (successfully) after this
};

enum class WatchType { Order, Fill, Position, Metrics, Pnl, Locate, Quote, Connection };

// "order", "fill", ...: the type's name in the stream.
const char* to_string(WatchType type);

// The connection went away or came back.
struct ConnectionChange {
    bool lost = false;
    std::string reason;
    // While lost: the wait before the next attempt.
    std::optional<std::chrono::milliseconds> retry_in;
    bool operator==(const ConnectionChange&) const = default;
};

struct WatchEvent {
    using Record = std::variant<Order, Fill, Position, AccountMetrics, ShortLocateRequest, PriceQuote, ConnectionChange>;
    WatchType type = WatchType::Order;
    std::chrono::system_clock::time_point time{};
    // The account of metrics and P&L (their record names none); empty otherwise.
    std::string account;
    // A quote from delayed market data.
    bool delayed = false;
    Record record;
    bool operator==(const WatchEvent&) const = default;
};

class WatchSink {
public:
    virtual ~WatchSink() = default;
    // One event; false when the consumer is gone (the run then ends quietly).
    virtual bool emit(const WatchEvent& event) = 0;
    // Whether the consumer is still there, asked while nothing is emitted: a
    // reader that left a quiet account is noticed without waiting for an event.
    virtual bool open() const { return true; }
};

// How the front end ends a run. A request wakes whatever the run waits in (a
// backoff, a connect, a quiet stream) at once, whatever `watch_poll_ms` says.
// request() is thread-safe but not async-signal-safe: a signal handler hands
// the signal to a thread of its own (a self-pipe), which calls it.
class WatchStop {
public:
    void request();
    bool requested() const { return requested_.load(); }
    // Waits until `until` or a request; false when the stop was requested.
    bool wait_until(std::chrono::steady_clock::time_point until) const;
    // `wake` is run on a request (and at once when one came already), until
    // cleared with an empty function: it ends a wait the stop cannot see.
    void set_waker(std::function<void()> wake) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable requested_cv_;
    mutable std::function<void()> waker_;
    std::atomic<bool> requested_{false};
};

// Connects, emits the account as it stands, then its changes until `stop` is
// set, the duration passes or the sink is gone (all successful ends). A lost
// connection is reconnected with backoff and only what changed is emitted; a
// failure reconnecting cannot mend (refused credentials, the live-account
// guard, a refused account) and a failing first connect end it with the error.
// Its waits are the configuration's `watch_*` timeouts.
Status watch(const Config& config, const WatchOptions& options, WatchSink& sink, const WatchStop& stop);

}  // namespace zelkora
