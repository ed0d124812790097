#pragma once
// The Atmosphere push socket: handshake with snapshot collection, timed reads
// that never lose a partly received frame, writes, close, and the reader thread.
// Beast stays inside ws.cpp.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <zelkora/broker.hpp>
#include "dxtrade/types.hpp"
#include <zelkora/error.hpp>
#include <zelkora/state.hpp>

namespace zelkora::dxtrade::ws {

// One WebSocket client connection (wss or ws) plus the socket's message
// reassembly state. Move-only; one owner at a time. Dropping it releases the
// connection without a Close frame.
class WsConnection {
public:
    struct Impl;

    WsConnection();  // not connected: every operation fails or reports Error
    explicit WsConnection(std::unique_ptr<Impl> impl);
    ~WsConnection();
    WsConnection(WsConnection&&) noexcept;
    WsConnection& operator=(WsConnection&&) noexcept;
    WsConnection(const WsConnection&) = delete;
    WsConnection& operator=(const WsConnection&) = delete;

    // False for a default-constructed connection and after close().
    bool is_open() const;

    Impl* impl() const { return impl_.get(); }

private:
    std::unique_ptr<Impl> impl_;
};

struct HandshakeResult {
    AppState state;
    std::string tracking_id;
    WsConnection socket;
};

// Opens the socket for base_url (https/http, no trailing slash) with the given
// Cookie header and collects the first snapshot into a fresh state.
// Failures are WebSocketError.
Result<HandshakeResult> handshake(std::string_view base_url, std::string_view cookie_header);

// How long one read waits for data; absent waits without limit.
void set_read_timeout(WsConnection& socket, std::optional<std::chrono::milliseconds> timeout);

// Folds the message's events into the state, in order.
void apply_message(AppState& state, DxTradeMessage message);

// The outcome of one read.
struct ReadResult {
    enum class Kind {
        Text,     // a text message: `frame` holds what it (with any carried-over text) decoded to
        Other,    // a binary message: ignored by every caller
        Close,    // the peer closed the connection
        Timeout,  // nothing complete within the read timeout; the socket stays usable
        Error,    // any other failure: `error` is the client's description
    };
    Kind kind = Kind::Error;
    AtmosphereFrame frame;
    std::string error;
};

// Reads the next WebSocket message. Pings are answered inside the client and
// never surface here. A timeout keeps the partly received message pending for
// the next call.
ReadResult read(WsConnection& socket);

// Sends one text frame. Failures are WebSocketError with the client's text.
Status send_text(WsConnection& socket, std::string_view text);

// Sends a Close frame without a status code and waits a short, bounded time
// for the peer's answer; then the connection is released. Never fails.
void close(WsConnection& socket);

// "wss://host/path/client/connector?X-Atmosphere-tracking-id=0&..." for a base URL.
std::string socket_url(std::string_view base_url);
// The Host header value: after the first "://" up to the next "/" (port kept).
std::string host_header(std::string_view base_url);

// The push side of a DXtrade session: holds the socket until start() moves it
// into the reader thread.
class DxTradeStreamer final : public BrokerStreamer {
public:
    explicit DxTradeStreamer(WsConnection socket);

protected:
    StreamStart run() override;

private:
    WsConnection socket_;
};

}  // namespace zelkora::dxtrade::ws
