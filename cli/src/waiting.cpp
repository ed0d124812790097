#include "waiting.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <utility>

namespace zelkora::cli {

namespace {

// How long the end of a run waits for the stream thread to finish its work.
constexpr std::chrono::milliseconds kStreamStopBound{3000};

// The stream thread a command started, kept until the run ends. The front end
// runs on one thread; a run starts at most one stream.
struct RunningStream {
    std::thread thread;
    std::function<bool(std::chrono::milliseconds)> stop;
};

std::optional<RunningStream>& running_stream() {
    static std::optional<RunningStream> stream;
    return stream;
}

}  // namespace

std::optional<EventReceiver> start_stream(BrokerSession& session) {
    if (!session.streamer) {
        std::fputs("Failed to start WS stream: the stream was already started\n", stderr);
        return std::nullopt;
    }
    StreamStart started = BrokerStreamer::start(std::move(session.streamer));
    running_stream() = RunningStream{std::move(started.thread), std::move(started.stop)};
    return std::move(started.events);
}

int end_run(int status) {
    auto& stream = running_stream();
    if (!stream || !stream->thread.joinable()) return status;
    if (stream->stop && stream->stop(kStreamStopBound)) {
        stream->thread.join();
        stream.reset();
        return status;
    }
    // The thread may still be inside the connector (TLS reads among it): the
    // exit-time cleanup of the libraries (OpenSSL's, registered through libcurl)
    // must not run under it. End the process without that cleanup.
    std::cout.flush();
    std::fflush(nullptr);
    std::_Exit(status);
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
