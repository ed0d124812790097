#pragma once
// The waiting procedure shared by the commands that need pushed events: start
// the streamer, drain what is already queued, then (after the command sent its
// request) receive until a deadline on the monotonic clock.

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>

#include <zelkora/broker.hpp>
#include <zelkora/events.hpp>

namespace zelkora::cli {

using WaitClock = std::chrono::steady_clock;

// How a wait ended.
enum class WaitEnd {
    Deadline,      // the time ran out
    Disconnected,  // every sender is gone (the stream thread ended)
    Stopped,       // the handler asked to stop
};

// Starts the session's streamer (consuming it); its thread is kept until the
// run ends (end_run). Returns nothing when the session's streamer was already
// taken; the message has then been written.
std::optional<EventReceiver> start_stream(BrokerSession& session);

// The last step of a run that got past connect: ends the stream thread a
// command started (closing its connection) and returns `status`. A thread that
// cannot be ended in a short time is not waited for: the output is flushed and
// the process ends with `status` at once, without exit-time cleanup.
int end_run(int status);

// Takes every event that is already queued, without blocking, and hands each
// to `on_event` (may be empty to discard them).
void drain(EventReceiver& events, const std::function<void(BrokerEvent&)>& on_event = {});

// The deadline `wait` after now, measured on the monotonic clock.
WaitClock::time_point deadline_after(std::chrono::seconds wait);

// Receives until the deadline, until every sender is gone, or until `on_event`
// returns false. Heartbeats are passed on too; the handlers ignore them.
// With a `countdown` text and standard error a terminal, the seconds left are
// shown after it on one line, redrawn in place and cleared when the wait ends;
// otherwise nothing is written.
WaitEnd wait_events(EventReceiver& events, WaitClock::time_point deadline,
                    const std::function<bool(BrokerEvent&)>& on_event, std::string_view countdown = {});

}  // namespace zelkora::cli
