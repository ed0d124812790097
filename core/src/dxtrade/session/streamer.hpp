#pragma once
// The push side of a DXtrade session over the Atmosphere socket: the handshake
// with snapshot collection, and the streamer whose reader thread turns every
// later message into broker events.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <zelkora/timeouts.hpp>
#include <zelkora/broker.hpp>
#include <zelkora/error.hpp>
#include <zelkora/state.hpp>
#include "dxtrade/transport/ws.hpp"

namespace zelkora::dxtrade::ws {

// Where the push side reads its messages from: the socket, or recorded traffic
// replayed in-process.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    // The next WebSocket message with what it decoded to; Close once the source
    // has ended. A read given `until` reports Timeout by then at the latest, so
    // a wait with a deadline of its own never runs past it.
    virtual ReadResult read(std::optional<std::chrono::steady_clock::time_point> until) = 0;
    // The reader's keepalive to the server, where there is a server to keep.
    virtual Status send_keepalive() { return {}; }
    // Called from another thread: a read waiting now, or the next one, ends at once.
    virtual void interrupt() {}
    // The reader is done with the source; bounded.
    virtual void close() {}
};

struct Snapshot {
    AppState state;
    std::string tracking_id;  // empty when none came
    // Why the snapshot is not whole: the socket failed before the account list
    // came, or lost a message while the rest of the snapshot was still coming.
    std::optional<std::string> failure;
    bool account_list = false;  // the account list came within snapshot_wait
};

// The first snapshot: messages until the one that brings the accounts (at most
// 12 s), then whatever else comes within 3 s, folded into a fresh state. Each
// read is handed the end of its phase, so a quiet server holds neither phase
// past its end. Ends early when the source closes or fails; a failure that
// cost part of the snapshot is kept in `failure`.
Snapshot collect_snapshot(FrameSource& source, const Timeouts& timeouts);

// Reads until `until`, every read handed that time, and folds what the server
// pushes into `state`; tracking ids are not wanted. Ends early on Close or a
// read error.
void drain_until(FrameSource& source, AppState& state, std::chrono::steady_clock::time_point until);

// Reads of a socket the caller keeps.
class SocketFrames final : public FrameSource {
public:
    explicit SocketFrames(WsConnection& socket) : socket_(socket) {}
    ReadResult read(std::optional<std::chrono::steady_clock::time_point> until) override;

private:
    WsConnection& socket_;
};

struct HandshakeResult {
    AppState state;
    std::string tracking_id;
    WsConnection socket;
    bool account_list = false;  // the account list came within snapshot_wait
};

// Opens the socket for base_url (https/http, no trailing slash) with the given
// Cookie header and collects the first snapshot (collect_snapshot, reads waiting
// at most timeouts.snapshot_read each and never past their phase's end; each
// step of opening bound by timeouts.push_open_step). Failures, a snapshot cut
// short by the socket included, are WebSocketError.
Result<HandshakeResult> handshake(std::string_view base_url, std::string_view cookie_header,
                                  const Timeouts& timeouts);

// Holds the socket (or another frame source) until start() moves it into the
// reader thread, which reads the socket for timeouts.stream_read at a time and
// sends a keepalive every timeouts.stream_keepalive.
class DxTradeStreamer final : public BrokerStreamer {
public:
    explicit DxTradeStreamer(WsConnection socket, const Timeouts& timeouts);
    explicit DxTradeStreamer(std::unique_ptr<FrameSource> source, const Timeouts& timeouts);

protected:
    StreamStart run() override;

private:
    std::unique_ptr<FrameSource> source_;
    std::chrono::milliseconds keepalive_every_;
};

}  // namespace zelkora::dxtrade::ws
