#pragma once
// The bytes a Client speaks over: a TCP connection to TWS or IB Gateway, or
// recorded traffic replayed in-process.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "tws/error.hpp"

namespace tws {

class ByteStream {
public:
    using Clock = std::chrono::steady_clock;
    using Deadline = std::optional<Clock::time_point>;

    virtual ~ByteStream() = default;

    // All of `bytes`, or the failure in the socket's wording.
    virtual Result<void> send_all(std::string_view bytes) = 0;
    // Some bytes (> 0), 0 at the peer's end of stream, a timeout error once the
    // deadline passes (absent = no limit), or another failure.
    virtual Result<std::size_t> read_some(char* buf, std::size_t n, Deadline deadline) = 0;
    // Called from another thread: wakes a blocked reader, which then sees the end of the stream.
    virtual void shutdown() = 0;
    // Releases the connection; only the destructor follows.
    virtual void close() = 0;
};

}  // namespace tws
