// The push side of a DXtrade session: the handshake that collects the first
// snapshot into a fresh state, and the reader thread that forwards the events
// of every later message.

#include "dxtrade/session/streamer.hpp"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "debug_switch.hpp"
#include "diagnostics.hpp"
#include "dxtrade/mapping.hpp"

namespace zelkora::dxtrade::ws {

using Clock = std::chrono::steady_clock;

namespace {

bool has_accounts(const AtmosphereFrame& frame) {
    for (const auto& m : frame.messages)
        if (std::holds_alternative<msg::Accounts>(m)) return true;
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Handshake with snapshot collection

ReadResult SocketFrames::read(std::optional<Clock::time_point> until) { return ws::read(socket_, until); }

namespace {

// The reader thread's source: the session's socket, owned.
class OwnedSocketFrames final : public FrameSource {
public:
    explicit OwnedSocketFrames(WsConnection socket) : socket_(std::move(socket)), impl_(socket_.impl()) {}
    ReadResult read(std::optional<Clock::time_point> until) override { return ws::read(socket_, until); }
    Status send_keepalive() override { return send_text(socket_, "X"); }
    void interrupt() override {
        if (impl_) ws::interrupt(*impl_);
    }
    void close() override { ws::close(socket_); }

private:
    WsConnection socket_;
    WsConnection::Impl* const impl_;  // taken once: the only part another thread touches
};

}  // namespace

Snapshot collect_snapshot(FrameSource& source, const Timeouts& timeouts) {
    AppState state;
    std::string tracking_id;
    std::optional<std::string> failure;
    bool stopped = false;
    bool settling = false;
    auto deadline = Clock::now() + timeouts.snapshot_wait;
    while (!stopped && Clock::now() < deadline) {
        // A quiet server would otherwise hold the last read for the whole read timeout.
        ReadResult r = source.read(deadline);
        switch (r.kind) {
            case ReadResult::Kind::Text: {
                if (r.frame.tracking_id) tracking_id = std::move(*r.frame.tracking_id);
                bool accounts = has_accounts(r.frame);
                for (auto& m : r.frame.messages) apply_message(state, std::move(m));
                if (accounts) settling = true;
                break;
            }
            case ReadResult::Kind::Close: stopped = true; break;
            case ReadResult::Kind::Error:
                // Before the account list nothing of the snapshot can be trusted.
                failure = std::move(r.error);
                stopped = true;
                break;
            case ReadResult::Kind::Timeout:
            case ReadResult::Kind::Other: break;
        }
        if (settling) break;
    }
    if (settling && !stopped) {
        auto settle_deadline = Clock::now() + timeouts.snapshot_settle;
        while (!stopped && Clock::now() < settle_deadline) {
            ReadResult r = source.read(settle_deadline);
            switch (r.kind) {
                case ReadResult::Kind::Text:
                    if (r.frame.tracking_id && tracking_id.empty()) tracking_id = std::move(*r.frame.tracking_id);
                    for (auto& m : r.frame.messages) apply_message(state, std::move(m));
                    break;
                case ReadResult::Kind::Close: stopped = true; break;
                case ReadResult::Kind::Error:
                    // The server may end the socket once it has said everything;
                    // a message lost on the way is a hole in the snapshot.
                    if (r.lost_message) failure = std::move(r.error);
                    stopped = true;
                    break;
                case ReadResult::Kind::Timeout:
                case ReadResult::Kind::Other: break;
            }
        }
    }
    return Snapshot{std::move(state), std::move(tracking_id), std::move(failure), settling};
}

void drain_until(FrameSource& source, AppState& state, Clock::time_point until) {
    while (Clock::now() < until) {
        ReadResult r = source.read(until);
        if (r.kind == ReadResult::Kind::Text) {
            for (auto& m : r.frame.messages) apply_message(state, std::move(m));
        } else if (r.kind == ReadResult::Kind::Close || r.kind == ReadResult::Kind::Error) {
            return;
        }
    }
}

Result<HandshakeResult> handshake(std::string_view base_url, std::string_view cookie_header,
                                  const Timeouts& timeouts) {
    auto opened = open(base_url, cookie_header, timeouts.push_open_step, keepalive_of(timeouts));
    if (!opened) return fail(std::move(opened.error()));
    WsConnection socket = std::move(*opened);
    set_read_timeout(socket, timeouts.snapshot_read);

    SocketFrames frames(socket);
    Snapshot snapshot = collect_snapshot(frames, timeouts);
    if (snapshot.failure) {
        // What was read so far would print as a smaller account than the real one.
        return fail(Error::websocket(
            fmt::format("the push socket failed before the account snapshot was complete: {}", *snapshot.failure)));
    }
    snapshot.state.connection_status = "Connected";
    snapshot.state.connected = true;
    return HandshakeResult{std::move(snapshot.state), std::move(snapshot.tracking_id), std::move(socket),
                           snapshot.account_list};
}

// ---------------------------------------------------------------------------
// Reader thread

namespace {

// How another thread ends the reader. Only the reader's own io_context may touch
// the socket, so a stop is posted to it (the socket source's interrupt): closing
// the transport there makes the pending read fail at once, wherever the reader
// is (a read, a keepalive write, between two reads). The pointer is cleared,
// under the mutex, before the source goes away.
struct ReaderLink {
    std::mutex mutex;
    std::condition_variable finished_cv;
    FrameSource* source = nullptr;  // while the reader holds the source
    bool stop_requested = false;
    bool finished = false;

    bool stopping() {
        std::lock_guard lock(mutex);
        return stop_requested;
    }
    void detach_source() {
        std::lock_guard lock(mutex);
        source = nullptr;
    }
    void finish() {
        {
            std::lock_guard lock(mutex);
            finished = true;
        }
        finished_cv.notify_all();
    }
    bool stop(std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex);
        if (!stop_requested && source) {
            source->interrupt();
        }
        stop_requested = true;
        return finished_cv.wait_for(lock, bound, [this] { return finished; });
    }
};

// Returns when the server closes, the socket fails, the consumer is gone or a
// stop was asked for.
void read_and_forward(FrameSource& source, const Sender<BrokerEvent>& sender, ReaderLink& link,
                      std::chrono::milliseconds keepalive_every) {
    auto last_keepalive = Clock::now();
    // Frames that carry nothing to show are reported at most once a second: a
    // server beating fast does not flood the consumer.
    constexpr std::chrono::seconds kServerBeatEvery{1};
    auto last_server_beat = Clock::now();
    auto server_beat = [&] {
        if (Clock::now() - last_server_beat < kServerBeatEvery) return true;
        last_server_beat = Clock::now();
        return sender.send(events::Heartbeat{.from_server = true});
    };
    while (!link.stopping()) {
        // Each read ends at the socket's read timeout: that idle round is the heartbeat.
        ReadResult r = source.read(std::nullopt);
        switch (r.kind) {
            case ReadResult::Kind::Text: {
                bool sent = false;
                for (auto& m : r.frame.messages) {
                    for (auto& event : into_broker_events(std::move(m))) {
                        if (!sender.send(std::move(event))) return;
                        sent = true;
                    }
                }
                // The server's own heartbeat ("1|X") and messages we do not show still
                // say it is there: the consumer counts silence from its last frame.
                if (!sent && !server_beat()) return;
                break;
            }
            case ReadResult::Kind::Timeout:
                if (!sender.send(events::Heartbeat{})) return;
                break;
            case ReadResult::Kind::Close:
            case ReadResult::Kind::Error: return;
            case ReadResult::Kind::Other:
                if (!server_beat()) return;
                break;
        }
        if (Clock::now() - last_keepalive >= keepalive_every) {
            auto sent = source.send_keepalive();
            if (!sent && debug_enabled()) {
                diagnostics::debug(fmt::format("[ws] keepalive send failed: {}\n", sent.error().message()));
            }
            last_keepalive = Clock::now();
        }
    }
}

}  // namespace

DxTradeStreamer::DxTradeStreamer(WsConnection socket, const Timeouts& timeouts)
    : keepalive_every_(timeouts.stream_keepalive) {
    // The reader sends a heartbeat for every read that waited this long.
    set_read_timeout(socket, timeouts.stream_read);
    source_ = std::make_unique<OwnedSocketFrames>(std::move(socket));
}

DxTradeStreamer::DxTradeStreamer(std::unique_ptr<FrameSource> source, const Timeouts& timeouts)
    : source_(std::move(source)), keepalive_every_(timeouts.stream_keepalive) {}

StreamStart DxTradeStreamer::run() {
    auto [sender, receiver] = make_channel<BrokerEvent>();
    auto link = std::make_shared<ReaderLink>();
    link->source = source_.get();
    std::thread thread([source = std::move(source_), sender = std::move(sender), link,
                        keepalive_every = keepalive_every_]() mutable {
        {
            std::unique_ptr<FrameSource> own = std::move(source);
            Sender<BrokerEvent> events = std::move(sender);
            read_and_forward(*own, events, *link, keepalive_every);
            // Bounded, and at once after a stop: the transport is already gone.
            own->close();
            link->detach_source();
        }  // source released and sending end dropped: the consumer sees the end
        link->finish();
    });
    return StreamStart{std::move(receiver), std::move(thread),
                       [link](std::chrono::milliseconds bound) { return link->stop(bound); }};
}

}  // namespace zelkora::dxtrade::ws
