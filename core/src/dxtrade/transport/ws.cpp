// The Atmosphere push socket: what to open and how to read it. The WebSocket
// protocol itself (Beast, and OpenSSL for wss) lives in a module opened on the
// first socket of the run (core/websocket/websocket_module.hpp).

#include "dxtrade/transport/ws.hpp"

#include <algorithm>
#include <expected>
#include <filesystem>
#include <variant>

#include <fmt/format.h>

#include <dxtrade_wire/reassembly.hpp>

#include "shared_library.hpp"
#include "text/ascii.hpp"
#include "libssl.hpp"
#include "websocket_module.hpp"

namespace zelkora::dxtrade::ws {

namespace module = websocket_module;
using Clock = module::Clock;

namespace {

// read() lets the reassembler decode inside the received buffer and tells it that kTextPadding
// bytes follow the text. If the module padded by less than kReadPadding, decoding near the end of
// a message would touch memory beyond the buffer.
static_assert(module::kTextPadding >= FrameReassembler::kReadPadding,
              "the module pads every message for decoding in place");

// Counts redirects followed, not attempts: three redirects allow four upgrade attempts, and a
// redirect answered to the fourth ends in an error.
constexpr int kMaxRedirects = 3;

// The module's path relative to the folder of the running program: the same
// in the build tree and under any installation prefix.
std::expected<std::string, std::string> module_path() {
    // The error_code overload turns a failed lookup into a returned message instead of an
    // exception. Starting from the executable's own path keeps the result independent of the
    // working directory.
    std::error_code ec;
    auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(fmt::format("cannot find the running program: {}", ec.message()));
    return (program.parent_path() / ZELKORA_WEBSOCKET_MODULE).lexically_normal().string();
}

std::expected<const module::Module*, std::string> open_module() {
    auto path = module_path();
    if (!path) return std::unexpected(path.error());
    // A cut-off file would fault inside the loader instead of failing.
    if (!shared_library::whole_elf_file(path->c_str()))
        return std::unexpected(fmt::format("the WebSocket module at {} is damaged; reinstall", *path));
    // The module links OpenSSL: it is initialised first, without exit-time cleanup.
    if (auto ssl = libssl::load(); !ssl) return std::unexpected(ssl.error());
    auto handle = shared_library::open(path->c_str());
    if (!handle) return std::unexpected(handle.error());
    std::string missing;
    // Stays null unless the entry point is resolved, so the test below is what separates a found
    // symbol from a missing one; in the second case the text in missing becomes the error.
    const module::Module* (*entry)() = nullptr;
    shared_library::resolve(*handle, module::kEntryPoint, entry, missing);
    if (!entry) return std::unexpected(missing);
    const module::Module* loaded = entry();
    // The version is compared before the upgrade field is looked at, because the layout of the
    // rest of the struct can only be relied on once both sides agree on the interface version.
    if (!loaded || loaded->version != module::kInterfaceVersion || !loaded->upgrade)
        return std::unexpected(fmt::format("{} is of another version", *path));
    return loaded;
}

// Opened once, on the first socket of the run (thread-safe).
std::expected<const module::Module*, std::string> load_module() {
    // A failure is kept just like a success: after one failed load, every later socket of this run
    // gets the same error without touching the disk again. Concurrent first callers wait for the
    // one initialisation.
    static const std::expected<const module::Module*, std::string> loaded = open_module();
    return loaded;
}

}  // namespace

// State behind one socket. The functions here use connection without a null check, so an Impl must
// be created with one, as attempt() does. The reassembler lives beside it because a message of the
// push protocol may span several reads.
struct WsConnection::Impl {
    std::unique_ptr<module::Connection> connection;
    std::optional<std::chrono::milliseconds> read_timeout;
    FrameReassembler reassembler;
};

// The special members are defaulted here rather than in the header because destroying the
// unique_ptr needs the complete Impl, which only this file defines.
WsConnection::WsConnection() = default;
WsConnection::WsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsConnection::~WsConnection() = default;
WsConnection::WsConnection(WsConnection&&) noexcept = default;
WsConnection& WsConnection::operator=(WsConnection&&) noexcept = default;
// A moved-from object holds no Impl and therefore reports closed, the same as a
// default-constructed one.
bool WsConnection::is_open() const { return impl_ && impl_->connection->is_open(); }

// ---------------------------------------------------------------------------
// URL and headers

std::string socket_url(std::string_view base_url) {
    std::string url(base_url);
    auto replace_all = [&url](std::string_view from, std::string_view to) {
        for (std::size_t pos = 0; (pos = url.find(from, pos)) != std::string::npos; pos += to.size())
            url.replace(pos, from.size(), to);
    };
    replace_all("https://", "wss://");
    replace_all("http://", "ws://");
    url += "/client/connector?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
           "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
           "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true&sessionState=dx-new"
           "&guest-mode=false";
    return url;
}

std::string host_header(std::string_view base_url) {
    auto sep = base_url.find("://");
    std::string_view rest = sep == std::string_view::npos ? base_url : base_url.substr(sep + 3);
    return std::string(rest.substr(0, rest.find('/')));
}

namespace {

using Target = module::Target;

std::optional<Target> parse_target(std::string_view url) {
    Target t;
    std::string_view rest;
    if (url.starts_with("wss://")) {
        t.secure = true;
        rest = url.substr(6);
    } else if (url.starts_with("ws://")) {
        rest = url.substr(5);
    } else {
        return std::nullopt;
    }
    auto slash = rest.find_first_of("/?");
    t.host_port = std::string(rest.substr(0, slash));
    std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (path.front() == '?') path.insert(path.begin(), '/');
    t.path = std::move(path);
    // A view into t.host_port, so that field must not be changed while the host and port are being
    // cut from it.
    std::string_view hp = t.host_port;
    if (hp.empty()) return std::nullopt;
    // A bracketed IPv6 literal contains colons of its own, so the port is looked for only after
    // the closing bracket. The host is stored without brackets, while host_port keeps them for
    // rebuilding URLs.
    if (hp.front() == '[') {
        auto close = hp.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        t.host = std::string(hp.substr(1, close - 1));
        if (close + 1 < hp.size() && hp[close + 1] == ':') t.port = std::string(hp.substr(close + 2));
    } else {
        auto colon = hp.rfind(':');
        if (colon != std::string_view::npos) {
            t.host = std::string(hp.substr(0, colon));
            t.port = std::string(hp.substr(colon + 1));
        } else {
            t.host = std::string(hp);
        }
    }
    // Filling in the default makes "host" and "host:443" equal for wss when same_origin compares
    // ports as text. It also covers a colon with nothing after it.
    if (t.port.empty()) t.port = t.secure ? "443" : "80";
    if (t.host.empty()) return std::nullopt;
    return t;
}

// A header value that would break the request framing.
std::optional<std::string> header_problem(std::string_view name, std::string_view value) {
    // CR or LF would end the header line early and let the remainder be read as further headers.
    // The message names the header but leaves out its value, so a cookie does not end up in an
    // error text.
    for (char c : value) {
        if (c == '\r' || c == '\n' || c == '\0')
            return fmt::format("invalid value for header {}: contains a control character", name);
    }
    return std::nullopt;
}

using Headers = module::RequestHeaders;

struct Redirect {
    std::string location;
};

// One upgrade attempt. Either a connection, a redirect to follow, or a failure.
std::variant<std::unique_ptr<WsConnection::Impl>, Redirect, Error> attempt(const Target& target,
                                                                          const Headers& headers,
                                                                          std::chrono::milliseconds step_bound,
                                                                          const KeepAlive& keepalive) {
    auto loaded = load_module();
    if (!loaded)
        return from_websocket_failure(fmt::format("cannot load the WebSocket client: {}", loaded.error()));
    // The module's message limit is the reassembler's own, so a single message larger than it
    // could carry is refused on the socket. The fields are filled by position and must follow the
    // order in module::Limits.
    const module::Limits limits{FrameReassembler::kMaxPending, step_bound, keepalive.idle, keepalive.interval,
                                keepalive.count};
    module::Upgrade upgrade = (*loaded)->upgrade(target, headers, limits);
    if (upgrade.connection) {
        auto impl = std::make_unique<WsConnection::Impl>();
        impl->connection = std::move(upgrade.connection);
        return impl;
    }
    // A redirect is looked at before the status, so an answer carrying both is followed rather
    // than reported. Only when neither is set does the module's own error text describe the
    // failure.
    if (upgrade.redirect) return Redirect{std::move(*upgrade.redirect)};
    if (upgrade.status)
        return from_websocket_failure(fmt::format("HTTP error: {} {}", *upgrade.status, upgrade.reason));
    return from_websocket_failure(upgrade.error);
}

// Where a redirect points, as a ws/wss URL.
std::optional<std::string> redirect_url(const Target& from, std::string_view location) {
    std::string loc(location);
    if (loc.starts_with("https://")) return "wss://" + loc.substr(8);
    if (loc.starts_with("http://")) return "ws://" + loc.substr(7);
    if (loc.starts_with("wss://") || loc.starts_with("ws://")) return loc;
    // "//host/path" names another host, in the scheme of the request.
    if (loc.starts_with("//")) return std::string(from.secure ? "wss:" : "ws:") + loc;
    if (loc.starts_with("/")) return std::string(from.secure ? "wss://" : "ws://") + from.host_port + loc;
    return std::nullopt;
}

// Whether a redirect stays where the session's cookie belongs: same scheme
// (wss never becomes ws), same host, same port.
bool same_origin(const Target& base, const Target& next) {
    // Hosts are compared without regard to case. Ports can be compared as text because
    // parse_target has already put in the default ones.
    return base.secure == next.secure && ascii::lower(base.host) == ascii::lower(next.host) && base.port == next.port;
}

std::string origin_text(const Target& target) {
    return fmt::format("{}://{}", target.secure ? "wss" : "ws", target.host_port);
}

}  // namespace

// ---------------------------------------------------------------------------
// Socket operations

KeepAlive keepalive_of(const Timeouts& timeouts) {
    // Filled by position: idle and interval have the same type, so swapping them would compile
    // unnoticed.
    return {timeouts.push_keepalive_idle, timeouts.push_keepalive_interval, timeouts.push_keepalive_count};
}

Result<WsConnection> open(std::string_view base_url, std::string_view cookie_header,
                          std::chrono::milliseconds step_bound, KeepAlive keepalive) {
    // Cookie and Origin stay the same through all redirects; only Host is recomputed for each hop.
    // The values are checked before the first connection is made.
    Headers headers{host_header(base_url), std::string(cookie_header), std::string(base_url)};
    for (auto [name, value] : {std::pair<std::string_view, std::string_view>{"Host", headers.host},
                               {"Cookie", headers.cookie},
                               {"Origin", headers.origin}}) {
        if (auto problem = header_problem(name, value))
            return fail(Error::websocket(fmt::format("Failed to build WS request: {}", *problem)));
    }
    std::string url = socket_url(base_url);
    std::optional<Target> origin;
    for (int redirects = 0;; ++redirects) {
        auto target = parse_target(url);
        if (!target) return fail(Error::websocket(fmt::format("Failed to build WS request: invalid URL {}", url)));
        // Set on the first pass and left alone afterwards, so every hop is measured against the
        // base URL and not against the hop before it. The check runs before attempt(), which is
        // what would send the cookie.
        if (!origin) {
            origin = target;
        } else if (!same_origin(*origin, *target)) {
            return fail(Error::websocket(fmt::format("Refused a redirect of the WebSocket upgrade to {}: it leaves {}",
                                                     url, origin_text(*origin))));
        }
        auto result = attempt(*target, headers, step_bound, keepalive);
        if (auto* impl = std::get_if<std::unique_ptr<WsConnection::Impl>>(&result))
            return WsConnection(std::move(*impl));
        if (auto* error = std::get_if<Error>(&result)) return fail(std::move(*error));
        auto& redirect = std::get<Redirect>(result);
        auto next = redirect_url(*target, redirect.location);
        // redirects holds the number already followed: at 0, 1 and 2 another is allowed, at 3 the
        // loop ends. A Location that cannot be turned into a ws/wss URL fails with the same
        // message.
        if (!next || redirects >= kMaxRedirects)
            return fail(Error::websocket(fmt::format("Too many redirects or bad Location: {}", redirect.location)));
        // This text comes from the server, and parts of it go into the next request as target and
        // Host value, so it gets the same check as the caller's own headers.
        if (auto problem = header_problem("Location", *next))
            return fail(Error::websocket(fmt::format("Failed to build WS request: {}", *problem)));
        url = *next;
        headers.host = host_header(url);
    }
}

void set_read_timeout(WsConnection& socket, std::optional<std::chrono::milliseconds> timeout) {
    // Does nothing on an unconnected socket. The value applies from the next read() on, because
    // each read takes it when it starts.
    if (auto* impl = socket.impl()) impl->read_timeout = timeout;
}

ReadResult read(WsConnection& socket, std::optional<Clock::time_point> until) {
    ReadResult result;
    auto* impl = socket.impl();
    if (!impl || !impl->connection->is_open()) {
        result.kind = ReadResult::Kind::Error;
        result.error = "Connection is closed";
        return result;
    }
    // The earlier bound wins: with a read timeout of 30 s and until 5 s away, the read ends after
    // 5 s. With neither set, deadline stays empty and the wait has no limit.
    std::optional<Clock::time_point> deadline = until;
    if (impl->read_timeout) {
        const auto timed_out = Clock::now() + *impl->read_timeout;
        deadline = deadline ? std::min(*deadline, timed_out) : timed_out;
    }
    module::Message message = impl->connection->read(deadline);
    switch (message.kind) {
        case module::Message::Kind::Text:
            // Decoded where it was received: a pushed snapshot is megabytes.
            result.kind = ReadResult::Kind::Text;
            // The span covers text plus padding, while the second argument gives the length of the
            // text alone. Decoding happens in message.text itself, so its contents should not be
            // used after this call.
            result.frame = impl->reassembler.feed(
                std::span<char>(message.text.data(), message.text.size() + module::kTextPadding),
                message.text.size());
            break;
        case module::Message::Kind::Binary:
            result.kind = ReadResult::Kind::Other;
            break;
        case module::Message::Kind::Close:
            result.kind = ReadResult::Kind::Close;
            break;
        case module::Message::Kind::Timeout:
            // The reassembler is not touched, so text carried over from earlier messages is still
            // there for the next read.
            result.kind = ReadResult::Kind::Timeout;
            break;
        case module::Message::Kind::Error:
            result.kind = ReadResult::Kind::Error;
            result.error = std::move(message.error);
            // Text still waiting for the rest of its message was cut off.
            result.lost_message = message.refused || !impl->reassembler.pending().empty();
            break;
    }
    return result;
}

Status send_text(WsConnection& socket, std::string_view text) {
    auto* impl = socket.impl();
    if (!impl || !impl->connection->is_open()) return fail(from_websocket_failure("Connection is closed"));
    if (auto problem = impl->connection->send_text(text)) return fail(from_websocket_failure(*problem));
    return {};
}

void close(WsConnection& socket) {
    auto* impl = socket.impl();
    if (!impl) return;
    // The Impl stays allocated after closing, so a pointer to it remains valid until the
    // WsConnection is destroyed or assigned over.
    impl->connection->close();
}

// Works on the Impl rather than the WsConnection, so the calling thread does not read the owner's
// pointer. It leaves read_timeout and the reassembler alone, which belong to the reading thread.
void interrupt(WsConnection::Impl& connection) { connection.connection->interrupt(); }

}  // namespace zelkora::dxtrade::ws
