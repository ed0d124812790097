#include "dxtrade/transport/http.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <fmt/core.h>

#include "libcurl.hpp"
#include "text/ascii.hpp"
#include <zelkora/terminal_text.hpp>

namespace zelkora::dxtrade {

namespace {

constexpr long kMaxRedirects = 5;
// A server that takes a request and then sends nothing (or stops sending half
// way) fails the request after the stall bound without a byte (Timeouts)...
// ...while an answer that is slow but keeps arriving (a large body over a poor
// link) may take up to this long in all.
constexpr long kTotalTimeoutMs = 10L * 60 * 1000;
// No answer the platform gives comes near this: a body beyond it (counted after
// its content coding is undone: a few MB of gzip can unpack to gigabytes) is
// refused instead of being held in memory. libcurl bounds the header block of
// an answer itself (300 kB).
constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;

// Only a read may go out twice: libcurl quietly re-sends a request whose reused
// connection turns out to have been closed by the server, and for anything else
// the server may already have acted on the first copy.
bool may_resend(std::string_view method) { return method == "GET" || method == "HEAD"; }

// The text of a failed transfer. A request that may have changed something and
// was (at least partly) sent before the connection failed leaves the caller not
// knowing whether the server carried it out; the text says so.
std::string failure_text(const std::string& url, CURLcode code, std::string detail, bool outcome_unknown) {
    std::string text = code == CURLE_OPERATION_TIMEDOUT ? fmt::format("timed out: {}", detail) : std::move(detail);
    if (outcome_unknown) text += " (the request was sent and may have been carried out: outcome unknown)";
    return fmt::format("error sending request for url ({}): {}", url, text);
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool has_header(const HeaderList& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

// A header field name is an RFC 9110 token; anything else could split the request.
bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f) return false;
        return std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
    });
}

struct Transfer {
    std::string body;
    HeaderList headers;
    bool too_large = false;  // the body passed its bound
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    if (bytes > kMaxBodyBytes - transfer->body.size()) {
        transfer->too_large = true;
        return 0;  // ends the transfer
    }
    transfer->body.append(data, bytes);
    return bytes;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    std::string_view line(data, bytes);
    // Every hop (redirects, 100 Continue) starts with its status line: only the
    // headers of the final response are kept.
    if (line.starts_with("HTTP/")) {
        transfer->headers.clear();
        return bytes;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return bytes;  // blank line or folded junk
    transfer->headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                   std::string(trim(line.substr(colon + 1))));
    return bytes;
}

// Scheme, host and port of a URL, as a browser compares origins: lower case,
// the scheme's default port filled in.
struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
    bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const libcurl::Api& curl, const std::string& url) {
    std::unique_ptr<CURLU, decltype(curl.url_cleanup)> parsed(curl.url(), curl.url_cleanup);
    if (!parsed || curl.url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
        char* text = nullptr;
        if (curl.url_get(parsed.get(), which, &text, flags) != CURLUE_OK || !text) return std::nullopt;
        std::string out = ascii::lower(text);
        curl.free(text);
        return out;
    };
    auto scheme = part(CURLUPART_SCHEME, 0);
    auto host = part(CURLUPART_HOST, 0);
    auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    return Origin{std::move(*scheme), std::move(*host), std::move(*port)};
}

// The answers that send the request on to their Location.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

class SlistGuard {
public:
    explicit SlistGuard(const libcurl::Api& curl) : curl_(curl) {}
    ~SlistGuard() {
        if (list_) curl_.slist_free_all(list_);
    }
    bool append(const std::string& line) {
        curl_slist* next = curl_.slist_append(list_, line.c_str());
        if (!next) return false;
        list_ = next;
        return true;
    }
    curl_slist* get() const { return list_; }

private:
    const libcurl::Api& curl_;
    curl_slist* list_ = nullptr;
};

}  // namespace

struct HttpClient::Pool {
    const Timeouts timeouts;
    std::mutex mutex;
    std::vector<CURL*> idle;

    ~Pool() {
        if (idle.empty()) return;
        // Handles exist only once libcurl has loaded; this returns the same table.
        const libcurl::Api& curl = **libcurl::load();
        for (CURL* h : idle) curl.easy_cleanup(h);
    }

    // An easy handle keeps its connection cache across curl_easy_reset, so
    // handing handles back to the pool is what makes keep-alive work.
    CURL* take(const libcurl::Api& curl) {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                CURL* h = idle.back();
                idle.pop_back();
                return h;
            }
        }
        return curl.easy_init();
    }
    void give_back(CURL* h) {
        std::lock_guard lock(mutex);
        idle.push_back(h);
    }
};

HttpClient::HttpClient(const Timeouts& timeouts) : pool_(std::make_unique<Pool>(timeouts)) {}
HttpClient::~HttpClient() = default;

namespace {

// One request on the wire. libcurl follows no redirect itself: the answer's
// Location comes back here and the client decides.
struct Hop {
    HttpResponse response;
    std::optional<std::string> location;  // absolute; set for a redirect answer only
};

Result<Hop> send_once(const libcurl::Api& curl, CURL* h, const HttpRequest& request,
                      const std::optional<Origin>& origin, const Timeouts& timeouts) {
    curl.easy_reset(h);

    Transfer transfer;
    char errbuf[CURL_ERROR_SIZE] = {0};
    SlistGuard headers(curl);
    bool list_ok = true;
    for (const auto& [name, value] : request.headers) {
        // "Name;" is libcurl's way of sending a header with an empty value.
        list_ok = list_ok && headers.append(value.empty() ? name + ";" : name + ": " + value);
    }
    // Only the headers the caller lists go out (besides Host, User-Agent and
    // Content-Length): suppress libcurl's own defaults.
    if (!has_header(request.headers, "Accept")) list_ok = list_ok && headers.append("Accept:");
    if (request.body && !has_header(request.headers, "Content-Type"))
        list_ok = list_ok && headers.append("Content-Type:");
    list_ok = list_ok && headers.append("Expect:");
    if (!list_ok) return fail(Error::http("out of memory building request headers"));

    std::string accept_encoding;
    for (const auto& [name, value] : request.headers)
        if (iequals(name, "Accept-Encoding")) accept_encoding = value;

    curl.easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl.easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
    curl.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are the caller's (HttpClient::send): the session cookie, the CSRF
    // token and a login body must never follow one to another server. Should
    // libcurl follow anything after all, it stays on the request's scheme, never
    // re-sends a POST body, never passes credentials on and names no Referer.
    curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl.easy_setopt(h, CURLOPT_MAXREDIRS, 0L);
    curl.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, origin ? origin->scheme.c_str() : "https");
    curl.easy_setopt(h, CURLOPT_POSTREDIR, 0L);
    curl.easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl.easy_setopt(h, CURLOPT_AUTOREFERER, 0L);
    // No credentials from ~/.netrc. libcurl's cookie engine stays off (no cookie
    // file or list is ever set): the Cookie header is the jar's, in the header list.
    curl.easy_setopt(h, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    // The caller's deadline, when it comes first, bounds the connect and the whole transfer.
    long total_ms = kTotalTimeoutMs;
    if (request.deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*request.deadline - std::chrono::steady_clock::now());
        total_ms = std::clamp<long>(static_cast<long>(left.count()), 1L, kTotalTimeoutMs);
    }
    curl.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::min(static_cast<long>(timeouts.http_connect.count()), total_ms));
    curl.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // libcurl counts the stall in whole seconds.
    curl.easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(timeouts.http_stall).count())));
    curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, total_ms);
    // A body announced larger than the bound is refused before it is read; the
    // write callback holds the bound for the decoded bytes.
    curl.easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxBodyBytes));
    // A fresh connection is never re-sent on: libcurl retries only requests that
    // went out on a reused one.
    if (!may_resend(request.method)) curl.easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl.easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl.easy_setopt(h, CURLOPT_PROXY, "");
    curl.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl.easy_setopt(h, CURLOPT_CAINFO, ca);
    // The header list carries the Accept-Encoding line; this makes libcurl decode
    // every coding offered there (gzip, deflate, br, zstd), not only gzip.
    if (!accept_encoding.empty()) curl.easy_setopt(h, CURLOPT_ACCEPT_ENCODING, accept_encoding.c_str());
    curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl.easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl.easy_setopt(h, CURLOPT_HEADERDATA, &transfer);

    const std::string& method = request.method;
    if (method == "POST") {
        curl.easy_setopt(h, CURLOPT_POST, 1L);
    } else if (method != "GET") {
        curl.easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (request.body || method == "POST") {
        const std::string& body = request.body ? *request.body : std::string();
        curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl.easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
    }

    CURLcode code = curl.easy_perform(h);
    if (code == CURLE_FILESIZE_EXCEEDED || (code == CURLE_WRITE_ERROR && transfer.too_large)) {
        return fail(Error::http(fmt::format(
            "error sending request for url ({}): the answer's body is larger than 64 MiB; not read", request.url)));
    }
    if (code != CURLE_OK) {
        std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl.easy_strerror(code));
        long request_bytes = 0;
        curl.easy_getinfo(h, CURLINFO_REQUEST_SIZE, &request_bytes);
        const bool outcome_unknown = !may_resend(request.method) && request_bytes > 0;
        return fail(Error::http(failure_text(request.url, code, std::move(detail), outcome_unknown)));
    }

    Hop hop;
    HttpResponse& response = hop.response;
    long status = 0;
    curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<std::uint16_t>(status);
    char* effective = nullptr;
    curl.easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    response.url = effective ? effective : request.url;
    if (is_redirect(status)) {
        char* location = nullptr;
        curl.easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
        if (location) hop.location = std::string(location);
    }
    for (const auto& [name, value] : transfer.headers)
        if (iequals(name, "Set-Cookie")) response.set_cookies.push_back(value);
    response.headers = std::move(transfer.headers);
    response.body = std::move(transfer.body);
    return hop;
}

// The request a redirect answer asks for next, as a browser makes it: 303, and
// 301/302 after a POST, fetch the target with GET and no body; 307 and 308
// repeat the request as it was.
void redirect(HttpRequest& request, long status, std::string location) {
    request.url = std::move(location);
    const bool to_get = (status == 303 && request.method != "HEAD") ||
                        ((status == 301 || status == 302) && request.method == "POST");
    if (to_get) {
        request.method = "GET";
        request.body.reset();
    }
}

}  // namespace

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
    // Refuse anything that could smuggle extra header lines onto the wire.
    for (const auto& [name, value] : request.headers) {
        if (!valid_header_name(name))
            return fail(Error::http(fmt::format("invalid header name '{}' for {}", name, request.url)));
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return fail(Error::http(fmt::format("invalid value of header {} for {}", name, request.url)));
    }

    auto loaded = libcurl::load();
    if (!loaded) return fail(Error::http(fmt::format("error sending request for url ({}): {}", request.url, loaded.error())));
    const libcurl::Api& curl = **loaded;
    CURL* h = pool_->take(curl);
    if (!h) return fail(Error::http("failed to create an HTTP transfer"));
    struct Return {
        Pool& pool;
        CURL* h;
        ~Return() { pool.give_back(h); }
    } give_back{*pool_, h};

    // Every hop stays with the origin of the first: the session cookie, the CSRF
    // token and the login's password are the platform's and go nowhere else.
    const std::optional<Origin> origin = origin_of(curl, request.url);
    HttpRequest next = request;
    for (long followed = 0;; ++followed) {
        auto hop = send_once(curl, h, next, origin, pool_->timeouts);
        if (!hop) return fail(hop.error());
        if (!hop->location) return std::move(hop->response);
        if (followed == kMaxRedirects)
            return fail(Error::http(fmt::format("error sending request for url ({}): Maximum ({}) redirects followed",
                                                request.url, kMaxRedirects)));
        const std::optional<Origin> target = origin_of(curl, *hop->location);
        if (!origin || target != origin) {
            const std::string via = next.url == request.url ? std::string() : fmt::format(" (from {})", next.url);
            return fail(Error::http(fmt::format(
                "error sending request for url ({}): redirect to another origin refused: {} with Location {}{}",
                request.url, hop->response.status, first_chars(*hop->location, kHttpErrorBodyChars), via)));
        }
        redirect(next, hop->response.status, std::move(*hop->location));
    }
}

std::jthread load_in_background() {
    return std::jthread([] { (void)libcurl::load(); });
}

std::optional<LibraryProblem> library_problem() {
    auto loaded = libcurl::load();
    if (loaded) return std::nullopt;
    return LibraryProblem{loaded.error(), libcurl::soname()};
}

Status check_status(const HttpResponse& response) {
    if (response.status >= 400 && response.status <= 599) {
        HttpFailure failure;
        failure.status = response.status;
        failure.url = response.url;
        failure.body = response.body;
        return fail(from_http_failure(failure));
    }
    return {};
}

}  // namespace zelkora::dxtrade
