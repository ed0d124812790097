/*
 * Wraps a TCP socket with deadlines and turns system errors into Result values. Connecting walks
 * the resolved addresses until one answers, using non-blocking mode just for that step. Sending
 * and receiving then run on the blocking descriptor, with poll enforcing a read deadline. A closed
 * socket is marked by a descriptor of -1, which both transfer methods check first.
 */
#include "socket.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tws::detail {

std::string os_error_text(int err) {
    switch (err) {
        // Callers tell these apart by their words; keep them stable.
        case ECONNREFUSED: return "Connection refused (os error " + std::to_string(err) + ")";
        case ECONNRESET: return "connection reset by peer (os error " + std::to_string(err) + ")";
        // Shares its opening words with ECONNRESET, so callers matching that phrase treat both as
        // a lost connection.
        case EPIPE: return "connection reset by peer: broken pipe (os error " + std::to_string(err) + ")";
        default: return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
    }
}

namespace {

// Returns 0 on timeout, a positive number when ready and a negative one on error. The time left is
// recomputed on each pass, so interrupting signals cannot extend the wait.
int wait_fd(int fd, short events, Deadline deadline) {
    for (;;) {
        int ms = -1;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) return 0;
            // The cast above rounds down, so 5.7 ms left counts as 5. Adding one makes poll wait 6
            // ms instead of waking early.
            ms = static_cast<int>(std::min<long long>(left + 1, 1 << 30));
        }
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, ms);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

}  // namespace

Result<Socket> Socket::connect(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) {
        return fail(Error::Kind::connect, "cannot resolve host '" + host + "': " + ::gai_strerror(rc));
    }
    std::string last = "No connection: no address for " + host;
    Error::Kind last_kind = Error::Kind::connect;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            last = os_error_text(errno);
            continue;
        }
        Socket s(fd);
        int flags = ::fcntl(fd, F_GETFL, 0);
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        int err = 0;
        if (r < 0 && errno == EINPROGRESS) {
            // All addresses share one deadline, so later ones get only the time that is left.
            int w = wait_fd(fd, POLLOUT, deadline);
            if (w == 0) {
                last = "timed out connecting to " + host + ":" + service;
                last_kind = Error::Kind::timeout;
                continue;
            }
            // A descriptor also becomes writable when connecting fails, so SO_ERROR has to tell
            // success from failure.
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        } else if (r < 0) {
            err = errno;
        }
        if (err != 0) {
            last = os_error_text(err);
            last_kind = Error::Kind::connect;
            continue;
        }
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::freeaddrinfo(res);
        return s;
    }
    ::freeaddrinfo(res);
    return fail(last_kind, last);
}

Result<void> Socket::send_all(std::string_view bytes) {
    if (fd_ < 0) return fail(Error::Kind::closed, "No connection to TWS");
    while (!bytes.empty()) {
        // The kernel may accept only part of the data, hence the loop. MSG_NOSIGNAL makes a broken
        // connection return EPIPE instead of raising SIGPIPE.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::Kind::closed, os_error_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::size_t> Socket::read_some(char* buf, std::size_t n, Deadline deadline) {
    if (fd_ < 0) return fail(Error::Kind::closed, "No connection to TWS");
    for (;;) {
        if (deadline) {
            int w = wait_fd(fd_, POLLIN, deadline);
            if (w == 0) return fail(Error::Kind::timeout, "timed out waiting for TWS");
            if (w < 0) return fail(Error::Kind::closed, os_error_text(errno));
        }
        ssize_t r = ::recv(fd_, buf, n, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return fail(Error::Kind::closed, os_error_text(errno));
        }
        // Zero means the peer has closed its side; it is returned as a success, so callers must
        // check for it.
        return static_cast<std::size_t>(r);
    }
}

// Ends traffic in both directions but keeps the descriptor, so close() is still needed.
void Socket::shutdown() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Socket::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Makes a second close() do nothing, rather than close a reused descriptor number.
        fd_ = -1;
    }
}

}  // namespace tws::detail
