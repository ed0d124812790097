#pragma once
// A blocking TCP socket with deadlines, and the error texts callers match on.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tws/byte_stream.hpp"
#include "tws/error.hpp"

namespace tws::detail {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

class Socket final : public ByteStream {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() override { close(); }
    Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Socket& operator=(Socket&& o) noexcept {
        if (this != &o) {
            close();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    static Result<Socket> connect(const std::string& host, std::uint16_t port, Clock::time_point deadline);

    Result<void> send_all(std::string_view bytes) override;
    // Some bytes (> 0), 0 at the peer's end of stream, or an error; waits until
    // the deadline (absent = no limit).
    Result<std::size_t> read_some(char* buf, std::size_t n, Deadline deadline) override;
    // Wakes a blocked reader (it sees end of stream); the descriptor stays open.
    void shutdown() override;
    void close() override;

private:
    int fd_ = -1;
};

// "Connection refused", "connection reset by peer", ... from an errno value.
std::string os_error_text(int err);

}  // namespace tws::detail
