#pragma once
// Private to the connectors: what a Session holds (the connect's session and its
// timeouts) and the waiting the read operations share: the stream thread, started
// on the first read that needs pushes and ended with the session, and a wait on
// it that reports its progress.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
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

// What a history answered by pushes is asked for: the range, when a pushed
// order is a repeat, and the orders already known of the account the history
// is of (none: no account known).
struct PushedHistoryAsk {
    std::int64_t from_ms = 0;
    std::int64_t to_ms = 0;
    RepeatRule rule = RepeatRule::SameAccountAndOrderId;
    std::optional<std::string> account;
    std::vector<Order> known;
};

// The history request answered by pushes: the account's known orders and the
// order lists pushed within the window after the request, each order once under
// the rule, those of the range by their time (and those without one), oldest
// first. A stream that ends within the window is a failure: its answer may be cut.
Result<std::vector<Order>> collect_pushed_history(SessionParts& parts, const PushedHistoryAsk& ask,
                                                  const ProgressFn& progress);

}  // namespace zelkora::detail
