#pragma once
// The WebSocket client (Beast over Asio, and OpenSSL for wss) as a module of
// its own, opened when the first push socket is opened. OpenSSL and Asio then
// cost nothing to the runs that never open one: `--version`, the help, every
// IBKR command. The module is built in the same tree as the program, with the
// same compiler and C++ runtime, so C++ types cross between them; the version
// below changes whenever this header does, and a module of another version is
// refused.
//
// The module knows the WebSocket protocol only. Which URL to open, the header
// checks, redirects, reassembly and the error texts stay with the program
// (core/src/dxtrade/transport/ws.cpp).

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelkora::websocket_module {

inline constexpr int kInterfaceVersion = 4;
inline constexpr const char* kEntryPoint = "zelkora_websocket_module";

using Clock = std::chrono::steady_clock;

// Bytes past the end of every received text, in the same buffer, that the
// reader may overwrite: the push decoder parses a snapshot of megabytes where
// it lies instead of copying it to pad it.
inline constexpr std::size_t kTextPadding = 64;

// Where one upgrade request goes.
struct Target {
    bool secure = false;
    std::string host;       // for DNS, SNI and certificate checks
    std::string port;
    std::string host_port;  // the Host header
    std::string path;       // request target
};

// What the program allows one connection: the largest message a read
// accepts, and how long each step of opening it (TCP connect, TLS handshake,
// the upgrade's answer) may take.
struct Limits {
    std::size_t max_message = 0;
    std::chrono::milliseconds step_bound{0};
    // TCP keepalive of the connection: the first probe after `idle` without a
    // packet, then one every `interval`; after `count` unanswered probes (or data
    // unacknowledged for as long) the system ends the connection and a read
    // fails. A zero `idle` leaves the system's default (no keepalive).
    std::chrono::milliseconds keepalive_idle{0};
    std::chrono::milliseconds keepalive_interval{0};
    int keepalive_count = 0;
};

// The headers of the upgrade request; values already checked for CR, LF and NUL.
struct RequestHeaders {
    std::string host;
    std::string cookie;
    std::string origin;
};

// The outcome of one read.
struct Message {
    enum class Kind { Text, Binary, Close, Timeout, Error };
    Kind kind = Kind::Error;
    // Text: the message, followed by kTextPadding writable bytes; valid until
    // the next call on the connection.
    std::span<char> text;
    // Error: the client's description.
    std::string error;
    // Error: the client refused what arrived (a message over the limit, text
    // that is not UTF-8, broken framing), so a message was lost; false when
    // the connection merely ended.
    bool refused = false;
};

// One open connection. Exactly one read stays outstanding between calls, so
// a timeout keeps a partly received message for the next read.
class Connection {
public:
    virtual ~Connection() = default;
    virtual bool is_open() const = 0;
    // Waits for the next message until the deadline (none: without limit).
    virtual Message read(std::optional<Clock::time_point> deadline) = 0;
    // Sends one text frame; the error's description on failure.
    virtual std::optional<std::string> send_text(std::string_view text) = 0;
    // Close frame, a short bounded wait for the answer, then the transport goes.
    virtual void close() = 0;
    // The one call another thread may make: drops the transport on the
    // connection's own executor, so a read in progress fails at once.
    virtual void interrupt() = 0;
};

// The outcome of one upgrade attempt: a connection, a redirect to follow, or a failure.
struct Upgrade {
    std::unique_ptr<Connection> connection;
    std::optional<std::string> redirect;  // Location of a 3xx answer
    std::optional<int> status;            // the HTTP status of a refused upgrade (neither 101 nor 3xx)
    std::string reason;                   // and its reason phrase
    std::string error;                    // any other failure: the client's description
};

struct Module {
    int version = 0;
    Upgrade (*upgrade)(const Target& target, const RequestHeaders& headers, const Limits& limits) = nullptr;
};

}  // namespace zelkora::websocket_module

extern "C" const zelkora::websocket_module::Module* zelkora_websocket_module();
