// flex-sim: IB's Flex Web Service on 127.0.0.1 over plain HTTP, answering from a
// scenario file. See README.md in this folder for the scenario and the request log.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "service.hpp"

namespace {

// An empty scenario path means an empty scenario object, an empty log path turns the request log
// off, and port 0 lets the system choose a free port.
struct Options {
    std::string scenario_path;
    std::string log_path;
    int port = 0;
};

std::mutex log_mutex;

// Appends one JSON line per request. Connections run in their own threads, so the mutex keeps
// their lines from mixing.
void log_request(const std::string& log_path, const std::string& path, const flexsim::Params& params) {
    if (log_path.empty()) return;
    nlohmann::json line{{"path", path}, {"params", params}};
    std::lock_guard lock(log_mutex);
    std::ofstream out(log_path, std::ios::app);
    out << line.dump() << "\n";
}

// send may accept part of the data: if 4 of 10 bytes go out, the next round sends the other 6.
// False means the connection failed and the rest was dropped.
bool send_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; a SIGPIPE would
        // end the whole process.
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

const char* reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    default: return "Bad Request";
    }
}

// One request per connection: the answer says so and the socket closes after it.
void serve(int fd, flexsim::Service& service, const std::string& log_path) {
    std::string head;
    char buf[4096];
    // A recv can bring a fragment of the request head, so reading goes on to the blank line. The
    // size limit is tested before each read, so head can pass it by up to one buffer.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
    }
    // "GET /a?t=1 HTTP/1.1" gives method GET and target /a?t=1. A client that closes without
    // sending leaves target empty and gets no answer.
    std::istringstream first(head.substr(0, head.find("\r\n")));
    std::string method, target;
    first >> method >> target;
    if (!target.empty()) {
        const std::size_t question = target.find('?');
        const std::string path = target.substr(0, question);
        const flexsim::Params params =
            flexsim::parse_query(question == std::string::npos ? std::string() : target.substr(question + 1));
        log_request(log_path, path, params);
        // Other methods are logged but do not reach the service, so they use up none of its
        // countdowns.
        const flexsim::Answer answer = method == "GET" ? service.handle(path, params)
                                                       : flexsim::Answer{400, "<html>GET only</html>\n"};
        // handle() has released its lock by now, so the wait holds up this connection alone.
        if (answer.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(answer.delay_ms));
        const std::string head_lines =
            fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/xml;charset=UTF-8\r\nContent-Length: {}\r\n"
                        "Connection: close\r\n\r\n",
                        answer.status, reason(answer.status), answer.body.size());
        if (answer.trickle_ms <= 0) {
            send_all(fd, head_lines + answer.body);
        } else if (send_all(fd, head_lines)) {
            // A slow service: one byte at a time, never quite stalled.
            for (char c : answer.body) {
                if (!send_all(fd, std::string(1, c))) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(answer.trickle_ms));
            }
        }
    }
    ::shutdown(fd, SHUT_WR);
    // Reads off what the client still sends until it closes. Closing a socket with unread input
    // can reset the connection and cost the client the end of the answer.
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
}

// Returns the listening socket, or -1 with bound_port untouched. Binding to the loopback address
// keeps other machines out.
int listen_on(int port, int& bound_port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return -1;
    }
    // With port 0 the kernel picked the port, so the real one is asked back here.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    bound_port = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

// Exits with 2 for a bad argument or scenario and 1 when the port cannot be opened; after that it
// serves until the process is ended.
int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Moves i on to the option's value, so the loop does not read that value as an option.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "flex-sim: " << a << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--scenario") {
            options.scenario_path = value();
        } else if (a == "--log") {
            options.log_path = value();
        } else if (a == "--port") {
            options.port = std::atoi(value().c_str());
        } else if (a == "-h" || a == "--help") {
            std::cout << "usage: flex-sim [--scenario FILE] [--port N] [--log FILE]\n";
            return 0;
        } else {
            std::cerr << "flex-sim: unknown argument " << a << "\n";
            return 2;
        }
    }
    nlohmann::json scenario = nlohmann::json::object();
    if (!options.scenario_path.empty()) {
        std::ifstream in(options.scenario_path);
        // With exceptions off, bad JSON comes back as a discarded value. A file that cannot be
        // opened reads as empty input and ends in the same message.
        scenario = nlohmann::json::parse(in, nullptr, false);
        if (scenario.is_discarded() || !scenario.is_object()) {
            std::cerr << "flex-sim: " << options.scenario_path << " is not a JSON object\n";
            return 2;
        }
    }
    int port = 0;
    const int listener = listen_on(options.port, port);
    if (listener < 0) {
        std::cerr << "flex-sim: cannot listen on port " << options.port << "\n";
        return 1;
    }
    // Built after listening, because the origin must name the port really bound.
    flexsim::Service service(std::move(scenario), fmt::format("http://127.0.0.1:{}", port));
    // endl flushes, so a program that waits for this line on a pipe sees it at once.
    std::cout << "listening 127.0.0.1:" << port << std::endl;
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // The detached threads hold references to locals of main, which stay valid because this
        // loop does not return.
        std::thread([fd, &service, &options] { serve(fd, service, options.log_path); }).detach();
    }
}
