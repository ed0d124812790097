// The Atmosphere push socket over Beast.
//
// Timed reads: a socket-level receive timeout does not work with Asio (its
// synchronous read polls on EAGAIN forever) and stream expiry timers tear the
// connection down. So each connection keeps exactly one async_read outstanding
// and never cancels it; a read call runs the io_context until that read
// completes or the caller's deadline passes. On a timeout the read stays
// pending, with any partly received message in its buffer, into the next call.

#include "dxtrade/transport/ws.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

#include <variant>

#include <fmt/format.h>

#include <dxtrade_wire/reassembly.hpp>

namespace zelkora::dxtrade::ws {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

namespace {

constexpr auto kWriteBound = std::chrono::seconds(15);
constexpr auto kCloseBound = std::chrono::seconds(2);
constexpr int kMaxRedirects = 3;

// Gives every buffer the reassembler's padding past its end, so that a received
// message (a snapshot may be megabytes) is decoded where it lies.
template <class T>
struct PaddedAllocator {
    using value_type = T;
    static constexpr std::size_t kExtra = FrameReassembler::kReadPadding;
    PaddedAllocator() = default;
    template <class U>
    PaddedAllocator(const PaddedAllocator<U>&) {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n + kExtra); }
    void deallocate(T* p, std::size_t n) { std::allocator<T>().deallocate(p, n + kExtra); }
    bool operator==(const PaddedAllocator&) const = default;
};

}  // namespace

struct WsConnection::Impl {
    // Declared first so that it is destroyed last: the streams use its executor.
    net::io_context ioc;
    std::unique_ptr<ssl::context> tls_context;
    std::unique_ptr<PlainStream> plain;
    std::unique_ptr<TlsStream> tls;

    beast::basic_flat_buffer<PaddedAllocator<char>> buffer;
    bool read_pending = false;
    bool read_done = false;
    beast::error_code read_error;
    std::optional<std::chrono::milliseconds> read_timeout;
    bool open = true;

    FrameReassembler reassembler;

    template <class F>
    decltype(auto) with_stream(F&& f) {
        if (tls) return f(*tls);
        return f(*plain);
    }

    tcp::socket& tcp_socket() {
        if (tls) return beast::get_lowest_layer(*tls).socket();
        return beast::get_lowest_layer(*plain).socket();
    }

    void start_read() {
        if (read_pending) return;
        read_pending = true;
        read_done = false;
        with_stream([this](auto& s) {
            s.async_read(buffer, [this](beast::error_code ec, std::size_t) {
                read_error = ec;
                read_done = true;
            });
        });
    }

    // Runs handlers until `done()` or the deadline; false on the deadline.
    template <class Done>
    bool run_until(Done done, std::optional<Clock::time_point> deadline) {
        while (!done()) {
            if (ioc.stopped()) ioc.restart();
            std::size_t n = deadline ? ioc.run_one_until(*deadline) : ioc.run_one();
            if (done()) break;
            if (deadline && Clock::now() >= *deadline) return false;
            if (n == 0 && ioc.stopped()) {
                // Nothing left to run although the operation has not finished:
                // cannot happen while an operation is outstanding; avoid spinning.
                ioc.restart();
                if (!deadline) return false;
            }
        }
        return true;
    }

    void drop_transport() {
        beast::error_code ignored;
        tcp_socket().shutdown(tcp::socket::shutdown_both, ignored);
        tcp_socket().close(ignored);
        open = false;
    }
};

WsConnection::WsConnection() = default;
WsConnection::WsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsConnection::~WsConnection() = default;
WsConnection::WsConnection(WsConnection&&) noexcept = default;
WsConnection& WsConnection::operator=(WsConnection&&) noexcept = default;
bool WsConnection::is_open() const { return impl_ && impl_->open; }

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

struct Target {
    bool secure = false;
    std::string host;       // for DNS, SNI and certificate checks
    std::string port;
    std::string host_port;  // the Host header
    std::string path;       // request target
};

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
    std::string_view hp = t.host_port;
    if (hp.empty()) return std::nullopt;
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
    if (t.port.empty()) t.port = t.secure ? "443" : "80";
    if (t.host.empty()) return std::nullopt;
    return t;
}

// A header value that would break the request framing.
std::optional<std::string> header_problem(std::string_view name, std::string_view value) {
    for (char c : value) {
        if (c == '\r' || c == '\n' || c == '\0')
            return fmt::format("invalid value for header {}: contains a control character", name);
    }
    return std::nullopt;
}

struct Headers {
    std::string host;
    std::string cookie;
    std::string origin;
};

template <class Stream>
void install_decorator(Stream& stream, const Headers& headers) {
    // The Sec-WebSocket-Key comes from a cryptographically seeded generator.
    stream.secure_prng(true);
    stream.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        // Keep Beast's key (it checks the server's Accept against it) but move it last.
        std::string key(req[http::field::sec_websocket_key]);
        req.erase(http::field::user_agent);
        req.set(http::field::host, headers.host);
        req.set(http::field::cookie, headers.cookie);
        req.set(http::field::origin, headers.origin);
        req.set(http::field::connection, "Upgrade");
        req.set(http::field::upgrade, "websocket");
        req.set(http::field::sec_websocket_version, "13");
        req.set(http::field::sec_websocket_key, key);
    }));
}

struct Redirect {
    std::string location;
};

// One upgrade attempt. Either a connection, a redirect to follow, or a failure.
std::variant<std::unique_ptr<WsConnection::Impl>, Redirect, Error> attempt(const Target& target,
                                                                          const Headers& headers) {
    auto impl = std::make_unique<WsConnection::Impl>();
    beast::error_code ec;
    tcp::resolver resolver(impl->ioc);
    auto endpoints = resolver.resolve(target.host, target.port, ec);
    if (ec) return from_websocket_failure(ec.message());

    auto finish_handshake = [&](auto& stream) -> std::variant<std::unique_ptr<WsConnection::Impl>, Redirect, Error> {
        install_decorator(stream, headers);
        websocket::response_type response;
        bool done = false;
        stream.async_handshake(response, target.host_port, target.path, [&](beast::error_code e) {
            ec = e;
            done = true;
        });
        impl->run_until([&] { return done; }, std::nullopt);
        if (ec) {
            auto status = response.result_int();
            if (status >= 300 && status < 400) {
                auto it = response.find(http::field::location);
                if (it != response.end()) return Redirect{std::string(it->value())};
            }
            if (status != 0 && status != 101)
                return from_websocket_failure(fmt::format("HTTP error: {} {}", status, std::string(response.reason())));
            return from_websocket_failure(ec.message());
        }
        return std::move(impl);
    };

    if (target.secure) {
        impl->tls_context = std::make_unique<ssl::context>(ssl::context::tls_client);
        impl->tls_context->set_default_verify_paths(ec);
        impl->tls_context->set_verify_mode(ssl::verify_peer);
        impl->tls = std::make_unique<TlsStream>(impl->ioc, *impl->tls_context);
        auto& lowest = beast::get_lowest_layer(*impl->tls);
        lowest.expires_never();
        lowest.connect(endpoints, ec);
        if (ec) return from_websocket_failure(ec.message());
        lowest.socket().set_option(tcp::no_delay(true), ec);
        auto& ssl_stream = impl->tls->next_layer();
        if (!SSL_set_tlsext_host_name(ssl_stream.native_handle(), target.host.c_str()))
            return from_websocket_failure("Failed to set the TLS server name");
        ssl_stream.set_verify_callback(ssl::host_name_verification(target.host));
        ssl_stream.handshake(ssl::stream_base::client, ec);
        if (ec) return from_websocket_failure(ec.message());
        return finish_handshake(*impl->tls);
    }
    impl->plain = std::make_unique<PlainStream>(impl->ioc);
    auto& lowest = beast::get_lowest_layer(*impl->plain);
    lowest.expires_never();
    lowest.connect(endpoints, ec);
    if (ec) return from_websocket_failure(ec.message());
    lowest.socket().set_option(tcp::no_delay(true), ec);
    return finish_handshake(*impl->plain);
}

// Where a redirect points, as a ws/wss URL.
std::optional<std::string> redirect_url(const Target& from, std::string_view location) {
    std::string loc(location);
    if (loc.starts_with("https://")) return "wss://" + loc.substr(8);
    if (loc.starts_with("http://")) return "ws://" + loc.substr(7);
    if (loc.starts_with("wss://") || loc.starts_with("ws://")) return loc;
    if (loc.starts_with("/")) return std::string(from.secure ? "wss://" : "ws://") + from.host_port + loc;
    return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------
// Socket operations

Result<WsConnection> open(std::string_view base_url, std::string_view cookie_header) {
    Headers headers{host_header(base_url), std::string(cookie_header), std::string(base_url)};
    for (auto [name, value] : {std::pair<std::string_view, std::string_view>{"Host", headers.host},
                               {"Cookie", headers.cookie},
                               {"Origin", headers.origin}}) {
        if (auto problem = header_problem(name, value))
            return fail(Error::websocket(fmt::format("Failed to build WS request: {}", *problem)));
    }
    std::string url = socket_url(base_url);
    for (int redirects = 0;; ++redirects) {
        auto target = parse_target(url);
        if (!target) return fail(Error::websocket(fmt::format("Failed to build WS request: invalid URL {}", url)));
        auto result = attempt(*target, headers);
        if (auto* impl = std::get_if<std::unique_ptr<WsConnection::Impl>>(&result))
            return WsConnection(std::move(*impl));
        if (auto* error = std::get_if<Error>(&result)) return fail(std::move(*error));
        auto& redirect = std::get<Redirect>(result);
        auto next = redirect_url(*target, redirect.location);
        if (!next || redirects >= kMaxRedirects)
            return fail(Error::websocket(fmt::format("Too many redirects or bad Location: {}", redirect.location)));
        if (auto problem = header_problem("Location", *next))
            return fail(Error::websocket(fmt::format("Failed to build WS request: {}", *problem)));
        url = *next;
        headers.host = host_header(url);
    }
}

void set_read_timeout(WsConnection& socket, std::optional<std::chrono::milliseconds> timeout) {
    if (auto* impl = socket.impl()) impl->read_timeout = timeout;
}

ReadResult read(WsConnection& socket) {
    ReadResult result;
    auto* impl = socket.impl();
    if (!impl || !impl->open) {
        result.kind = ReadResult::Kind::Error;
        result.error = "Connection is closed";
        return result;
    }
    impl->start_read();
    std::optional<Clock::time_point> deadline;
    if (impl->read_timeout) deadline = Clock::now() + *impl->read_timeout;
    if (!impl->run_until([impl] { return impl->read_done; }, deadline)) {
        result.kind = impl->read_done ? ReadResult::Kind::Error : ReadResult::Kind::Timeout;
        if (!impl->read_done) return result;
    }
    impl->read_pending = false;
    impl->read_done = false;
    beast::error_code ec = impl->read_error;
    if (ec) {
        if (ec == websocket::error::closed) {
            result.kind = ReadResult::Kind::Close;
        } else {
            result.kind = ReadResult::Kind::Error;
            result.error = ec.message();
        }
        impl->open = false;
        impl->buffer.clear();
        return result;
    }
    bool text = impl->with_stream([](auto& s) { return s.got_text(); });
    if (text) {
        // Decoded where it was received: a pushed snapshot is megabytes.
        const auto data = impl->buffer.data();
        result.kind = ReadResult::Kind::Text;
        result.frame = impl->reassembler.feed(
            std::span<char>(static_cast<char*>(data.data()), data.size() + FrameReassembler::kReadPadding),
            data.size());
        impl->buffer.clear();
    } else {
        impl->buffer.clear();
        result.kind = ReadResult::Kind::Other;
    }
    return result;
}

Status send_text(WsConnection& socket, std::string_view text) {
    auto* impl = socket.impl();
    if (!impl || !impl->open) return fail(from_websocket_failure("Connection is closed"));
    beast::error_code ec;
    bool done = false;
    std::string payload(text);
    impl->with_stream([&](auto& s) {
        s.text(true);
        s.async_write(net::buffer(payload), [&](beast::error_code e, std::size_t) {
            ec = e;
            done = true;
        });
    });
    if (!impl->run_until([&] { return done; }, Clock::now() + kWriteBound)) {
        // The peer does not take data: give the connection up, and let the
        // cancelled write finish before `payload` goes away.
        impl->drop_transport();
        impl->run_until([&] { return done; }, Clock::now() + kCloseBound);
        return fail(from_websocket_failure("Timed out writing to the WebSocket"));
    }
    if (ec) return fail(from_websocket_failure(ec.message()));
    return {};
}

void close(WsConnection& socket) {
    auto* impl = socket.impl();
    if (!impl || !impl->open) return;
    bool done = false;
    impl->with_stream([&](auto& s) {
        s.async_close(websocket::close_reason{}, [&](beast::error_code) { done = true; });
    });
    if (!impl->run_until([&] { return done; }, Clock::now() + kCloseBound)) {
        impl->drop_transport();
        impl->run_until([&] { return done; }, Clock::now() + kCloseBound);
    }
    // Let a pending read see the end too, so no handler refers to a gone frame.
    if (impl->read_pending) {
        impl->drop_transport();
        impl->run_until([impl] { return impl->read_done; }, Clock::now() + kCloseBound);
        impl->read_pending = false;
    }
    impl->open = false;
    beast::error_code ignored;
    impl->tcp_socket().close(ignored);
}

void interrupt(WsConnection::Impl& connection) {
    net::post(connection.ioc, [target = &connection] { target->drop_transport(); });
}

}  // namespace zelkora::dxtrade::ws
