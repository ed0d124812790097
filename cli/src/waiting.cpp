#include "waiting.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>

#include <fmt/core.h>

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

// The seconds left of a wait, on one line of standard error that is redrawn in
// place. Only for a person at a terminal: a log or a pipe gets nothing.
class Countdown {
public:
    Countdown(std::string_view text, WaitClock::time_point deadline)
        : text_(text), deadline_(deadline), shown_(!text.empty() && isatty(STDERR_FILENO) == 1) {}
    ~Countdown() {
        if (!shown_ || width_ == 0) return;
        fmt::print(stderr, "\r{}\r", std::string(width_, ' '));
        std::fflush(stderr);
    }
    Countdown(const Countdown&) = delete;
    Countdown& operator=(const Countdown&) = delete;

    // Redraws the line when the whole seconds left changed; returns when that
    // next happens (the deadline when nothing is shown).
    WaitClock::time_point update(WaitClock::time_point now) {
        if (!shown_) return deadline_;
        const auto left = deadline_ - now;
        // Rounded up: the line reads 15 at the start and 1 in the last second.
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(left);
        if (seconds != last_) {
            last_ = seconds;
            const std::string line = fmt::format("{} {}s left", text_, seconds.count());
            // Spaces over what a longer earlier line left behind.
            const std::size_t pad = width_ > line.size() ? width_ - line.size() : 0;
            fmt::print(stderr, "\r{}{}", line, std::string(pad, ' '));
            std::fflush(stderr);
            width_ = std::max(width_, line.size());
        }
        return deadline_ - (seconds - std::chrono::seconds{1});
    }

private:
    std::string text_;
    WaitClock::time_point deadline_;
    bool shown_;
    std::chrono::seconds last_{-1};
    std::size_t width_ = 0;
};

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
                    const std::function<bool(BrokerEvent&)>& on_event, std::string_view countdown) {
    Countdown line(countdown, deadline);
    for (;;) {
        const auto now = WaitClock::now();
        if (now >= deadline) return WaitEnd::Deadline;
        const auto redraw = line.update(now);
        auto event = events.recv_timeout(std::min(deadline, redraw) - now);
        if (!event) {
            if (event.error() == RecvError::Disconnected) return WaitEnd::Disconnected;
            // A timed-out receive ends at the deadline or at the next redraw;
            // re-check the clock so an early wake-up never cuts the wait short.
            continue;
        }
        if (!on_event(*event)) return WaitEnd::Stopped;
    }
}

}  // namespace zelkora::cli
