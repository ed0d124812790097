#pragma once
// The Atmosphere push socket as a transport: opening (upgrade, redirects),
// timed reads that never lose a partly received frame, writes and close. Each
// read hands back what the text decoded to; what the messages mean is the
// session's business. The WebSocket client itself is a module opened on the
// first socket (core/websocket/websocket_module.hpp).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <dxtrade_wire/messages.hpp>
#include <zelkora/error.hpp>
#include <zelkora/timeouts.hpp>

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

// TCP keepalive of the socket (see Timeouts::push_keepalive_*); a zero idle time leaves it off.
struct KeepAlive {
    std::chrono::milliseconds idle{0};
    std::chrono::milliseconds interval{0};
    int count = 0;
};

// The keepalive the session's bounds ask for.
KeepAlive keepalive_of(const Timeouts& timeouts);

// Opens the socket for base_url (https/http, no trailing slash) with the given
// Cookie header, following up to 3 redirects that stay on the base URL's
// scheme, host and port (the cookie goes nowhere else). Failures are
// WebSocketError. The socket refuses messages longer than the reassembler
// carries (FrameReassembler::kMaxPending).
Result<WsConnection> open(std::string_view base_url, std::string_view cookie_header,
                          std::chrono::milliseconds step_bound, KeepAlive keepalive = {});

// How long one read waits for data; absent waits without limit.
void set_read_timeout(WsConnection& socket, std::optional<std::chrono::milliseconds> timeout);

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
    // Error: a message was lost on the way, refused by the client (over the
    // size limit, not UTF-8, broken framing) or cut off by the connection's
    // end; false when the connection ended between two messages.
    bool lost_message = false;
};

// Reads the next WebSocket message. Pings are answered inside the client and
// never surface here. The read waits for the socket's read timeout, or until
// `until` when that comes first (a wait with a deadline of its own never runs
// past it). A timeout keeps the partly received message pending for the next
// call.
ReadResult read(WsConnection& socket, std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

// Sends one text frame. Failures are WebSocketError with the client's text.
Status send_text(WsConnection& socket, std::string_view text);

// Sends a Close frame without a status code and waits a short, bounded time
// for the peer's answer; then the connection is released. Never fails.
void close(WsConnection& socket);

// The one operation another thread may start: drops the transport on the
// connection's own executor, so that a read in progress there fails at once.
// `connection` must outlive the call (the caller clears its pointer before
// the connection goes away).
void interrupt(WsConnection::Impl& connection);

// "wss://host/path/client/connector?X-Atmosphere-tracking-id=0&..." for a base URL.
std::string socket_url(std::string_view base_url);
// The Host header value: after the first "://" up to the next "/" (port kept).
std::string host_header(std::string_view base_url);

}  // namespace zelkora::dxtrade::ws
