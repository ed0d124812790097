#include "waiting.hpp"

#include <cstdio>
#include <utility>

namespace zelkora::cli {

std::optional<EventReceiver> start_stream(BrokerSession& session) {
    if (!session.streamer) {
        std::fputs("Failed to start WS stream: the stream was already started\n", stderr);
        return std::nullopt;
    }
    StreamStart started = BrokerStreamer::start(std::move(session.streamer));
    // The stream thread outlives the command: the process ends without joining it.
    if (started.thread.joinable()) started.thread.detach();
    return std::move(started.events);
}

void drain(EventReceiver& events, const std::function<void(BrokerEvent&)>& on_event) {
    for (;;) {
        auto event = events.try_recv();
        if (!event) return;  // empty or disconnected
        if (on_event) on_event(*event);
    }
}

WaitClock::time_point deadline_after(std::chrono::seconds wait) { return WaitClock::now() + wait; }

WaitEnd wait_events(EventReceiver& events, WaitClock::time_point deadline,
                    const std::function<bool(BrokerEvent&)>& on_event) {
    for (;;) {
        const auto now = WaitClock::now();
        if (now >= deadline) return WaitEnd::Deadline;
        auto event = events.recv_timeout(deadline - now);
        if (!event) {
            if (event.error() == RecvError::Disconnected) return WaitEnd::Disconnected;
            // A timed-out receive can only end at the deadline; re-check the clock
            // so an early wake-up never cuts the wait short.
            continue;
        }
        if (!on_event(*event)) return WaitEnd::Stopped;
    }
}

}  // namespace zelkora::cli
