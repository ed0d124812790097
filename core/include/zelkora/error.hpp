#pragma once
// The one error type of the core library. Every fallible operation returns
// Result<T> (std::expected); the front end prints the display text.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace zelkora {

struct HttpFailure;

class Error {
public:
    // Declared order matters: it is the variant order users may see in diagnostics.
    enum class Kind { ConfigError, LoginFailed, HttpError, WebSocketError, JsonError, IoError, LiveAccountGuard };

    static Error config(std::string message);
    static Error login_failed(std::string message);
    static Error http(std::string message);
    static Error websocket(std::string message);
    static Error json(std::string reader_message);
    static Error io(std::string os_message);
    static Error io(const std::error_code& ec);
    static Error live_account_guard(std::string account, std::optional<bool> paper_money);

    Kind kind() const { return kind_; }
    // The payload text; for LiveAccountGuard the account id.
    const std::string& message() const { return message_; }
    std::optional<bool> paper_money() const { return paper_money_; }
    // The HTTP status of a request the server answered with an error status.
    std::optional<std::uint16_t> http_status() const { return http_status_; }
    // The other side could not be reached or did not answer in time (a gateway
    // that is down or restarting, a platform that sent no account list): the same
    // step may succeed later, whatever the kind says about where it failed.
    bool unreachable() const { return unreachable_; }
    Error mark_unreachable() && {
        unreachable_ = true;
        return std::move(*this);
    }

    // The display form, e.g. "config error: Cannot determine home directory".
    std::string to_string() const;

    bool operator==(const Error&) const = default;

private:
    Error(Kind kind, std::string message, std::optional<bool> paper = std::nullopt)
        : kind_(kind), message_(std::move(message)), paper_money_(paper) {}

    friend Error from_http_failure(const HttpFailure& failure);

    Kind kind_;
    std::string message_;
    std::optional<bool> paper_money_;
    std::optional<std::uint16_t> http_status_;
    bool unreachable_ = false;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// What one failed HTTP call looks like, independent of the client library.
struct HttpFailure {
    // Set when the server answered with an error status (4xx/5xx).
    std::optional<std::uint16_t> status;
    std::string url;
    // The response body; absent when it could not be read.
    std::optional<std::string> body;
    // The client's own description, used for non-status failures.
    std::string description;
};

// How much of a response body an HTTP error keeps.
inline constexpr std::size_t kHttpErrorBodyChars = 200;

// "HTTP {status} from {url}: {body}" for status failures, otherwise the client's description.
// The body is cut to its first kHttpErrorBodyChars characters and escaped for a terminal
// (terminal_text.hpp): an error page of a proxy can be long and hold anything.
Error from_http_failure(const HttpFailure& failure);
Error from_websocket_failure(std::string_view description);

// "None", "Some(true)", "Some(false)": how error texts and diagnostics write an
// optional flag (absent, or present with its value).
std::string optional_bool_text(std::optional<bool> value);

}  // namespace zelkora
