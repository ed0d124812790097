/*
 * Builds the library's error values and renders them as text. Each factory pairs a kind with a
 * message stored without its prefix, and to_string adds the prefix on each call. The two from_
 * functions turn transport failures into the same values.
 */
#include <zelkora/error.hpp>

#include <fmt/core.h>

#include <zelkora/terminal_text.hpp>

namespace zelkora {

Error Error::config(std::string message) { return Error(Kind::ConfigError, std::move(message)); }
Error Error::login_failed(std::string message) { return Error(Kind::LoginFailed, std::move(message)); }
Error Error::http(std::string message) { return Error(Kind::HttpError, std::move(message)); }
Error Error::websocket(std::string message) { return Error(Kind::WebSocketError, std::move(message)); }
Error Error::json(std::string reader_message) { return Error(Kind::JsonError, std::move(reader_message)); }
Error Error::io(std::string os_message) { return Error(Kind::IoError, std::move(os_message)); }
// Keeps only the text of the code; its number and category are not stored.
Error Error::io(const std::error_code& ec) { return Error(Kind::IoError, ec.message()); }
// For this kind the message is the bare account id, which to_string puts into its sentence.
Error Error::live_account_guard(std::string account, std::optional<bool> paper_money) {
    return Error(Kind::LiveAccountGuard, std::move(account), paper_money);
}

// An unknown flag prints as None, distinct from a known false.
std::string optional_bool_text(std::optional<bool> value) {
    if (!value) return "None";
    return *value ? "Some(true)" : "Some(false)";
}

std::string Error::to_string() const {
    switch (kind_) {
    case Kind::ConfigError: return "config error: " + message_;
    case Kind::LoginFailed: return "login failed: " + message_;
    case Kind::HttpError: return "HTTP error: " + message_;
    case Kind::WebSocketError: return "WebSocket error: " + message_;
    case Kind::JsonError: return "JSON error: " + message_;
    case Kind::IoError: return "IO error: " + message_;
    case Kind::LiveAccountGuard:
        return fmt::format(
            "live account guard: account {} is not a paper account (paperMoney={}). "
            "Set allow_live = true to trade on live accounts.",
            message_, optional_bool_text(paper_money_));
    }
    // Reached only when kind_ matches no case above; the message then goes out without a prefix.
    return message_;
}

Error from_http_failure(const HttpFailure& failure) {
    if (failure.status) {
        // The body is the server's text and ends up on a terminal: a short, escaped excerpt.
        const std::string_view body = failure.body ? std::string_view(*failure.body) : std::string_view{};
        // Cut before escaping, so the limit counts the server's characters and no escape is split.
        Error error = Error::http(fmt::format("HTTP {} from {}: {}", *failure.status, failure.url,
                                              terminal_safe(first_chars(body, kHttpErrorBodyChars))));
        // Kept as a number too, beside its copy in the text.
        error.http_status_ = failure.status;
        return error;
    }
    // Without a status, the url and body are ignored.
    return Error::http(failure.description);
}

Error from_websocket_failure(std::string_view description) { return Error::websocket(std::string(description)); }

}  // namespace zelkora
