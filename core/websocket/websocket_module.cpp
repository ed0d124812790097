// The WebSocket client over Beast, built as the module the program opens on
// its first push socket (see websocket_module.hpp).
//
// Timed reads: a socket-level receive timeout does not work with Asio (its
// synchronous read polls on EAGAIN forever) and stream expiry timers tear the
// connection down. So each connection keeps exactly one async_read outstanding
// and never cancels it; a read call runs the io_context until that read
// completes or the caller's deadline passes. On a timeout the read stays
// pending, with any partly received message in its buffer, into the next call.

#include "websocket_module.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zelkora::websocket_module {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Gives every buffer kTextPadding bytes past its end, so that a received
// message (a snapshot may be megabytes) is decoded where it lies.
template <class T>
struct PaddedAllocator {
    using value_type = T;
    PaddedAllocator() = default;
    template <class U>
    PaddedAllocator(const PaddedAllocator<U>&) {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n + kTextPadding); }
    void deallocate(T* p, std::size_t n) { std::allocator<T>().deallocate(p, n + kTextPadding); }
    bool operator==(const PaddedAllocator&) const = default;
};

// An error of Beast's WebSocket layer itself (a message over the limit, text
// that is not UTF-8, a bad frame), as opposed to the connection ending.
bool is_protocol_error(const beast::error_code& ec) {
    const beast::error_code websocket_error = websocket::error::message_too_big;
    return ec.category() == websocket_error.category() && ec != websocket::error::closed;
}

constexpr auto kWriteBound = std::chrono::seconds(15);
constexpr auto kCloseBound = std::chrono::seconds(2);

class BeastConnection final : public Connection {
public:
    // Declared first so that it is destroyed last: the streams use its executor.
    net::io_context ioc;
    std::unique_ptr<ssl::context> tls_context;
    std::unique_ptr<PlainStream> plain;
    std::unique_ptr<TlsStream> tls;

    template <class F>
    decltype(auto) with_stream(F&& f) {
        if (tls) return f(*tls);
        return f(*plain);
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

    bool is_open() const override { return open_; }

    Message read(std::optional<Clock::time_point> deadline) override {
        Message result;
        if (handed_out_) {
            // The caller is done with the previous message's text.
            buffer_.clear();
            handed_out_ = false;
        }
        start_read();
        if (!run_until([this] { return read_done_; }, deadline) && !read_done_) {
            result.kind = Message::Kind::Timeout;
            return result;
        }
        read_pending_ = false;
        read_done_ = false;
        if (read_error_) {
            if (read_error_ == websocket::error::closed) {
                result.kind = Message::Kind::Close;
            } else {
                result.kind = Message::Kind::Error;
                result.error = read_error_.message();
                // Beast's own protocol errors mean it refused what the peer sent.
                result.refused = is_protocol_error(read_error_);
            }
            open_ = false;
            buffer_.clear();
            return result;
        }
        if (with_stream([](auto& s) { return s.got_text(); })) {
            const auto data = buffer_.data();
            result.kind = Message::Kind::Text;
            result.text = std::span<char>(static_cast<char*>(data.data()), data.size());
            handed_out_ = true;
        } else {
            buffer_.clear();
            result.kind = Message::Kind::Binary;
        }
        return result;
    }

    std::optional<std::string> send_text(std::string_view text) override {
        beast::error_code ec;
        bool done = false;
        std::string payload(text);
        with_stream([&](auto& s) {
            s.text(true);
            s.async_write(net::buffer(payload), [&](beast::error_code e, std::size_t) {
                ec = e;
                done = true;
            });
        });
        if (!run_until([&] { return done; }, Clock::now() + kWriteBound)) {
            // The peer does not take data: give the connection up, and let the
            // cancelled write finish before `payload` goes away.
            drop_transport();
            run_until([&] { return done; }, Clock::now() + kCloseBound);
            return "Timed out writing to the WebSocket";
        }
        if (ec) return ec.message();
        return std::nullopt;
    }

    void close() override {
        if (!open_) return;
        bool done = false;
        with_stream([&](auto& s) {
            s.async_close(websocket::close_reason{}, [&](beast::error_code) { done = true; });
        });
        if (!run_until([&] { return done; }, Clock::now() + kCloseBound)) {
            drop_transport();
            run_until([&] { return done; }, Clock::now() + kCloseBound);
        }
        // Let a pending read see the end too, so no handler refers to a gone frame.
        if (read_pending_) {
            drop_transport();
            run_until([this] { return read_done_; }, Clock::now() + kCloseBound);
            read_pending_ = false;
        }
        open_ = false;
        beast::error_code ignored;
        tcp_socket().close(ignored);
    }

    void interrupt() override {
        net::post(ioc, [this] { drop_transport(); });
    }

    // Runs one step of opening the connection (`start` begins it with the
    // handler it is given) within `bound`. False when the step did not finish
    // in time: the transport is then gone and the step's handler has run.
    template <class Start>
    bool finish_within(Start start, std::chrono::milliseconds bound, beast::error_code& ec) {
        bool done = false;
        start([&ec, &done](beast::error_code e, auto&&...) {
            ec = e;
            done = true;
        });
        if (run_until([&] { return done; }, Clock::now() + bound)) return true;
        drop_transport();
        run_until([&] { return done; }, Clock::now() + kCloseBound);
        return false;
    }

private:
    beast::basic_flat_buffer<PaddedAllocator<char>> buffer_;
    bool handed_out_ = false;
    bool read_pending_ = false;
    bool read_done_ = false;
    beast::error_code read_error_;
    bool open_ = true;

    tcp::socket& tcp_socket() {
        if (tls) return beast::get_lowest_layer(*tls).socket();
        return beast::get_lowest_layer(*plain).socket();
    }

    void start_read() {
        if (read_pending_) return;
        read_pending_ = true;
        read_done_ = false;
        with_stream([this](auto& s) {
            s.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
                read_error_ = ec;
                read_done_ = true;
            });
        });
    }

    void drop_transport() {
        beast::error_code ignored;
        tcp_socket().shutdown(tcp::socket::shutdown_both, ignored);
        tcp_socket().close(ignored);
        open_ = false;
    }
};

template <class Stream>
void install_decorator(Stream& stream, const RequestHeaders& headers) {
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

// Whole seconds for the socket options that take them, at least one.
int whole_seconds(std::chrono::milliseconds time) {
    return static_cast<int>(std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(time).count()));
}

// Asks the system to probe a quiet connection, so that a server that is gone
// (or a connection a router dropped without a word) ends the read instead of
// leaving it waiting forever. The user timeout bounds data left unacknowledged
// (a keepalive frame sent into a dead connection) by the same total.
std::optional<std::string> enable_keepalive(tcp::socket& socket, const Limits& limits) {
    if (limits.keepalive_idle.count() <= 0) return std::nullopt;
    const int fd = socket.native_handle();
    const int on = 1;
    const int idle = whole_seconds(limits.keepalive_idle);
    const int interval = whole_seconds(limits.keepalive_interval);
    const int count = std::max(1, limits.keepalive_count);
    const auto total = limits.keepalive_idle + limits.keepalive_interval * count;
    const unsigned user_timeout = static_cast<unsigned>(total.count());
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout) != 0)
        return std::string("cannot enable TCP keepalive: ") + std::strerror(errno);
    return std::nullopt;
}

Upgrade failure(std::string description) {
    Upgrade result;
    result.error = std::move(description);
    return result;
}

// "30 s" for a whole number of seconds, else milliseconds.
std::string bound_text(std::chrono::milliseconds bound) {
    if (bound.count() % 1000 == 0) return std::to_string(bound.count() / 1000) + " s";
    return std::to_string(bound.count()) + " ms";
}

Upgrade timed_out(const char* step, const Target& target, const Limits& limits) {
    return failure(std::string("Timed out ") + step + " " + target.host_port + " (no answer within " +
                   bound_text(limits.step_bound) + ")");
}

Upgrade upgrade(const Target& target, const RequestHeaders& headers, const Limits& limits) {
    auto connection = std::make_unique<BeastConnection>();
    beast::error_code ec;
    tcp::resolver resolver(connection->ioc);
    auto endpoints = resolver.resolve(target.host, target.port, ec);
    if (ec) return failure(ec.message());

    auto finish_handshake = [&](auto& stream) -> Upgrade {
        install_decorator(stream, headers);
        stream.read_message_max(limits.max_message);
        websocket::response_type response;
        const bool answered = connection->finish_within(
            [&](auto handler) { stream.async_handshake(response, target.host_port, target.path, std::move(handler)); },
            limits.step_bound, ec);
        if (!answered) return timed_out("waiting for the answer to the WebSocket upgrade from", target, limits);
        if (ec) {
            Upgrade result;
            auto status = response.result_int();
            if (status >= 300 && status < 400) {
                auto it = response.find(http::field::location);
                if (it != response.end()) {
                    result.redirect = std::string(it->value());
                    return result;
                }
            }
            if (status != 0 && status != 101) {
                result.status = static_cast<int>(status);
                result.reason = std::string(response.reason());
                return result;
            }
            return failure(ec.message());
        }
        Upgrade result;
        result.connection = std::move(connection);
        return result;
    };

    auto connect_tcp = [&](beast::tcp_stream& lowest) -> std::optional<Upgrade> {
        lowest.expires_never();
        const bool connected = connection->finish_within(
            [&](auto handler) { lowest.async_connect(endpoints, std::move(handler)); }, limits.step_bound, ec);
        if (!connected) return timed_out("connecting to", target, limits);
        if (ec) return failure(ec.message());
        lowest.socket().set_option(tcp::no_delay(true), ec);
        if (auto refused = enable_keepalive(lowest.socket(), limits)) return failure(std::move(*refused));
        return std::nullopt;
    };

    if (target.secure) {
        connection->tls_context = std::make_unique<ssl::context>(ssl::context::tls_client);
        connection->tls_context->set_default_verify_paths(ec);
        connection->tls_context->set_verify_mode(ssl::verify_peer);
        connection->tls = std::make_unique<TlsStream>(connection->ioc, *connection->tls_context);
        if (auto failed = connect_tcp(beast::get_lowest_layer(*connection->tls))) return std::move(*failed);
        auto& ssl_stream = connection->tls->next_layer();
        if (!SSL_set_tlsext_host_name(ssl_stream.native_handle(), target.host.c_str()))
            return failure("Failed to set the TLS server name");
        ssl_stream.set_verify_callback(ssl::host_name_verification(target.host));
        const bool shook = connection->finish_within(
            [&](auto handler) { ssl_stream.async_handshake(ssl::stream_base::client, std::move(handler)); },
            limits.step_bound, ec);
        if (!shook) return timed_out("in the TLS handshake with", target, limits);
        if (ec) return failure(ec.message());
        return finish_handshake(*connection->tls);
    }
    connection->plain = std::make_unique<PlainStream>(connection->ioc);
    if (auto failed = connect_tcp(beast::get_lowest_layer(*connection->plain))) return std::move(*failed);
    return finish_handshake(*connection->plain);
}

constexpr Module kModule{kInterfaceVersion, &upgrade};

}  // namespace

}  // namespace zelkora::websocket_module

extern "C" __attribute__((visibility("default"))) const zelkora::websocket_module::Module* zelkora_websocket_module() {
    return &zelkora::websocket_module::kModule;
}
