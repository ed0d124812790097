#pragma once
// Private to the connectors: what a Session holds (the connect's session and its
// timeouts) and the waiting the read operations share: the stream thread, started
// on the first read that needs pushes and ended with the session, and a wait on
// it that reports its progress.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <zelkora/broker.hpp>
#include <zelkora/session.hpp>

#include "order_collect.hpp"

namespace zelkora::detail {

// How a wait ended.
enum class WaitEnd {
    Deadline,      // the time ran out
    Disconnected,  // every sender is gone (the stream thread ended)
    Stopped,       // the handler asked to stop
};

struct SessionParts {
    SessionParts(BrokerSession session, const Timeouts& bounds, bool allow_live_accounts);
    ~SessionParts();
    SessionParts(const SessionParts&) = delete;
    SessionParts& operator=(const SessionParts&) = delete;

    BrokerSession broker;
    const Timeouts timeouts;
    // The configuration's `allow_live`, for the accounts a command switches to.
    const bool allow_live;

    // Starts the stream on its first use and hands every event already queued to
    // `on_event` (which may be empty to discard them).
    void drain(const std::function<void(BrokerEvent&)>& on_event = {});

    // Receives for `window` (the stream started first), until every sender is
    // gone, or until `on_event` returns false; `progress` hears of it under
    // `label` (see WaitProgress).
    WaitEnd wait(std::chrono::milliseconds window, const std::function<bool(BrokerEvent&)>& on_event,
                 std::string_view label, const ProgressFn& progress);

private:
    EventReceiver& events();
    void end_stream();

    std::optional<EventReceiver> events_;
    std::thread thread_;
    std::function<bool(std::chrono::milliseconds)> stop_;
};

// The history request answered by pushes: the order lists pushed within the
// window after it, each order once under `rule`, oldest first.
Result<std::vector<Order>> collect_pushed_history(SessionParts& parts, std::int64_t from_ms, std::int64_t to_ms,
                                                  RepeatRule rule, const ProgressFn& progress);

}  // namespace zelkora::detail
