#pragma once
// Network reachability one layer at a time, for the doctor: name resolution,
// a TCP connection and a TLS handshake with certificate verification. Each step
// says in words what failed. Nothing is sent beyond what the handshakes need.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include <zelkora/config.hpp>

namespace zelkora::doctor {

// The addresses of the configuration, read as the connectors read them (config.hpp).
using zelkora::Endpoint;
using zelkora::endpoint_of_address;
using zelkora::endpoint_of_url;

struct ResolvedAddress {
    sockaddr_storage address{};
    socklen_t length = 0;
    std::string text;  // numeric form, e.g. "127.0.0.1" or "::1"
};

std::expected<std::vector<ResolvedAddress>, std::string> resolve(const Endpoint& endpoint);

// An open TCP connection; closed when it goes.
class TcpConnection {
public:
    explicit TcpConnection(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {}
    TcpConnection(TcpConnection&& other) noexcept;
    TcpConnection& operator=(TcpConnection&&) = delete;
    ~TcpConnection();
    int fd() const { return fd_; }
    const std::string& peer() const { return peer_; }

private:
    int fd_;
    std::string peer_;
};

// Tries the addresses in order; the failure names the last address's error.
std::expected<TcpConnection, std::string> connect_tcp(const std::vector<ResolvedAddress>& addresses,
                                                      std::uint16_t port, std::chrono::milliseconds timeout);

// A TLS handshake on the connection, verifying the certificate chain against the
// system's trust store (SSL_CERT_FILE / SSL_CERT_DIR honoured) and the host name
// or address. Success: the protocol version; failure: the verification error spelled out.
std::expected<std::string, std::string> tls_handshake(const TcpConnection& connection, const std::string& host,
                                                      std::chrono::milliseconds timeout);

}  // namespace zelkora::doctor
