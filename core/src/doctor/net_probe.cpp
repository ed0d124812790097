/*
 * Probes a network endpoint in three steps that callers can report separately: resolve turns a
 * host into socket addresses, connect_tcp opens a connection to the first one that answers, and
 * tls_handshake checks TLS and the certificate over it. Each step takes what the one before
 * produced and returns either its result or a text that says why it failed. TcpConnection owns the
 * socket throughout, and the handshake only borrows it.
 */
#include "doctor/net_probe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "libssl.hpp"

namespace zelkora::doctor {
namespace {

std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

std::string os_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

std::expected<std::vector<ResolvedAddress>, std::string> resolve(const Endpoint& endpoint) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo may list the same address once for each type, and
    // connect_tcp would then try it repeatedly.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(endpoint.port);
    // EAI_SYSTEM means that the real cause is in errno; the other codes have their text in
    // gai_strerror.
    if (int rc = ::getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &found); rc != 0)
        return failure(fmt::format("cannot resolve '{}': {}", endpoint.host,
                                   rc == EAI_SYSTEM ? os_error_text(errno) : ::gai_strerror(rc)));
    // Frees the whole list on each way out, including an exception while the results are copied.
    // The loop only walks the list through found.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
    std::vector<ResolvedAddress> out;
    for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
        ResolvedAddress r;
        std::memcpy(&r.address, ai->ai_addr, ai->ai_addrlen);
        r.length = ai->ai_addrlen;
        char text[NI_MAXHOST] = {};
        // NI_NUMERICHOST gives the address in digits without a reverse lookup. The text is for
        // messages; connecting uses the binary address.
        if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
            r.text = text;
        out.push_back(std::move(r));
    }
    if (out.empty()) return failure(fmt::format("'{}' has no address", endpoint.host));
    return out;
}

// Leaves -1 behind, so the destructor of the moved-from object closes nothing and the descriptor
// has one owner.
TcpConnection::TcpConnection(TcpConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), peer_(std::move(other.peer_)) {}

TcpConnection::~TcpConnection() {
    if (fd_ >= 0) ::close(fd_);
}

// Tries the addresses in order and returns the first connection made. The timeout applies to each
// address, so three silent ones at 2000 ms take about 6 seconds. The port argument only goes into
// the peer text; the port connected to is the one already inside each address.
std::expected<TcpConnection, std::string> connect_tcp(const std::vector<ResolvedAddress>& addresses,
                                                      std::uint16_t port, std::chrono::milliseconds timeout) {
    // Returned as it is when the list is empty; otherwise the failure of the last address tried
    // replaces it.
    std::string last = "no address to connect to";
    for (const auto& a : addresses) {
        // IPv6 addresses contain colons themselves, so brackets set the port apart, as in
        // [::1]:443.
        const std::string peer = a.address.ss_family == AF_INET6 ? fmt::format("[{}]:{}", a.text, port)
                                                                   : fmt::format("{}:{}", a.text, port);
        int fd = ::socket(a.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            last = fmt::format("{}: {}", peer, os_error_text(errno));
            continue;
        }
        // Takes the descriptor over at once, so the continue statements below close it through the
        // destructor.
        TcpConnection connection(fd, peer);
        int err = 0;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.address), a.length) != 0) {
            err = errno;
            // The usual answer of a non-blocking connect: the attempt goes on in the background,
            // and poll waits for its end.
            if (err == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                int ready;
                do {
                    ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
                } while (ready < 0 && errno == EINTR);
                if (ready == 0) {
                    err = ETIMEDOUT;
                } else {
                    // Writable only means that the attempt has ended, not that it succeeded;
                    // SO_ERROR holds the outcome, 0 for a connection.
                    socklen_t len = sizeof err;
                    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
                }
            }
        }
        if (err != 0) {
            last = fmt::format("{}: {}", peer, os_error_text(err));
            continue;
        }
        // The TLS handshake after it reads and writes with plain blocking calls under a timeout.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return connection;
    }
    return failure(last);
}

std::expected<std::string, std::string> tls_handshake(const TcpConnection& connection, const std::string& host,
                                                      std::chrono::milliseconds timeout) {
    // Splits the timeout into seconds and microseconds: 1500 ms becomes 1 and 500000. It limits
    // each blocking read or write, not the handshake as a whole, and a zero timeval means no
    // limit.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(connection.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(connection.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    auto loaded = libssl::load();
    if (!loaded) return failure(fmt::format("cannot set up TLS: {}", loaded.error()));
    const libssl::Api& tls = **loaded;
    std::unique_ptr<SSL_CTX, decltype(tls.SSL_CTX_free)> ctx(tls.SSL_CTX_new(tls.TLS_client_method()), tls.SSL_CTX_free);
    if (!ctx) return failure("cannot set up TLS");
    tls.SSL_CTX_set_default_verify_paths(ctx.get());
    // With SSL_VERIFY_PEER a certificate that fails verification makes SSL_connect fail, which is
    // what the success text at the end relies on.
    tls.SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // Declared after ctx and therefore freed before it.
    std::unique_ptr<SSL, decltype(tls.SSL_free)> ssl(tls.SSL_new(ctx.get()), tls.SSL_free);
    if (!ssl) return failure("cannot set up TLS");

    // Large enough for either address family; only whether the text parses matters, not the parsed
    // value.
    in6_addr ignored;
    const bool ip_literal = ::inet_pton(AF_INET, host.c_str(), &ignored) == 1 ||
                            ::inet_pton(AF_INET6, host.c_str(), &ignored) == 1;
    // An IP address is matched against the IP entries of the certificate, and no server name is
    // sent, since SNI carries host names only. For a name, SNI lets the server pick its
    // certificate and SSL_set1_host makes the verification compare that name.
    if (ip_literal) {
        tls.X509_VERIFY_PARAM_set1_ip_asc(tls.SSL_get0_param(ssl.get()), host.c_str());
    } else {
        tls.set_tlsext_host_name(ssl.get(), host.c_str());
        tls.SSL_set1_host(ssl.get(), host.c_str());
    }
    // SSL_set_fd does not take ownership, so freeing ssl leaves the socket open for the
    // TcpConnection to close.
    tls.SSL_set_fd(ssl.get(), connection.fd());
    // The error queue belongs to the thread and may hold older entries, which ERR_get_error below
    // would report as the cause of this failure.
    tls.ERR_clear_error();
    if (tls.SSL_connect(ssl.get()) != 1) {
        // Asked first because a rejected certificate also leaves a general entry in the error
        // queue, and the verify result names the actual reason.
        const long verify = tls.SSL_get_verify_result(ssl.get());
        if (verify != X509_V_OK)
            return failure(fmt::format("certificate verification failed: {}", tls.X509_verify_cert_error_string(verify)));
        const unsigned long err = tls.ERR_get_error();
        if (err != 0) {
            char text[256];
            tls.ERR_error_string_n(err, text, sizeof text);
            return failure(fmt::format("TLS handshake failed: {}", text));
        }
        // With nothing in the queue the cause lies in the socket: an expired SO_RCVTIMEO or
        // SO_SNDTIMEO shows up as EAGAIN or EWOULDBLOCK.
        return failure(fmt::format("TLS handshake failed: {}",
                                   errno == EAGAIN || errno == EWOULDBLOCK ? "no answer in time"
                                                                           : "the server closed the connection"));
    }
    std::string version = tls.SSL_get_version(ssl.get());
    tls.SSL_shutdown(ssl.get());
    return version + ", certificate verified";
}

}  // namespace zelkora::doctor
