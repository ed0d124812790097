#pragma once
// The HTTP client the DXtrade connector speaks through. Thread-safe; keeps
// connections alive between requests; decodes every content coding it offers.
// libcurl stays inside http.cpp.
//
// Follows up to 5 redirects, and only those that stay on the request's origin
// (scheme, host and port): a redirect elsewhere (https to http included) fails
// the request, so the session cookie, the CSRF token and a login's password
// never reach another server. An answer's body may be 64 MiB once decoded; a
// larger one fails the request instead of filling memory.
//
// No request waits without a bound: 30 s to connect, then a request fails once
// 30 s pass without a byte of its answer arriving, and in any case after 10
// minutes. Only GET (a read) may be re-sent by the client on its own; every other
// method goes out once, on a fresh connection, and a failure after it was sent
// says that its outcome is unknown.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <zelkora/timeouts.hpp>
#include <zelkora/error.hpp>

namespace zelkora::dxtrade {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Sent on every request of the client: desktop Chrome 133 on Linux.
inline constexpr const char* kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/133.0.0.0 Safari/537.36";

struct HttpRequest {
    std::string method;  // "GET", "POST", "PUT", "DELETE"
    std::string url;
    HeaderList headers;  // sent in this order
    std::optional<std::string> body;
    // A bound of the caller's on the whole request, redirects included, when it
    // is shorter than the client's own (a fetch with a total bound of its own).
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct HttpResponse {
    std::uint16_t status = 0;
    std::string url;                       // effective URL after redirects
    HeaderList headers;                    // of the final response, in order
    std::vector<std::string> set_cookies;  // Set-Cookie values of the final response
    std::string body;
};

class HttpClient {
public:
    // Requests bound by timeouts.http_connect and timeouts.http_stall.
    explicit HttpClient(const Timeouts& timeouts);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Transport failures (DNS, connect, TLS, timeout, malformed or missing
    // answer) are HttpError with the client's description and the URL. Any HTTP
    // status is returned as a response.
    Result<HttpResponse> send(const HttpRequest& request) const;

private:
    struct Pool;
    std::unique_ptr<Pool> pool_;
};

// Opens the HTTP library on a thread of its own: loading it and the libraries
// behind it takes tens of milliseconds, which the caller's next steps (reading
// the credentials) can overlap. The thread joins when the returned object goes
// away; the first request finds the library ready, or says why it is not.
std::jthread load_in_background();

// Why the HTTP library cannot be used (reason) and the file it is opened from
// (library); nothing when it can. Opens it, as the first request would.
struct LibraryProblem {
    std::string reason;
    std::string library;
};
std::optional<LibraryProblem> library_problem();

// 4xx/5xx → HttpError "HTTP {status} from {url}: {body}"; other statuses pass.
Status check_status(const HttpResponse& response);

}  // namespace zelkora::dxtrade
