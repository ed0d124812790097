// The display texts of Error are what users read after "Error loading config: " or
// "Connection failed: ", so every variant is pinned here word for word.

#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include <zelkora/error.hpp>

using zelkora::Error;

// Each row runs one factory through both checks, its kind and its full text. The guard row differs
// from the others: its factory takes an account and a paper flag instead of a message, and the
// rest of the sentence, including the allow_live hint, must come from Error itself.
TEST(ErrorDisplay, EveryVariantHasItsPrefix) {
    struct Case {
        Error error;
        Error::Kind kind;
        const char* text;
    };
    const Case cases[] = {
        {Error::config("Cannot determine home directory"), Error::Kind::ConfigError,
         "config error: Cannot determine home directory"},
        {Error::login_failed("bad password"), Error::Kind::LoginFailed, "login failed: bad password"},
        {Error::http("timeout"), Error::Kind::HttpError, "HTTP error: timeout"},
        {Error::websocket("closed"), Error::Kind::WebSocketError, "WebSocket error: closed"},
        {Error::json("expected value at line 1 column 1"), Error::Kind::JsonError,
         "JSON error: expected value at line 1 column 1"},
        {Error::io("Connection refused (os error 111)"), Error::Kind::IoError,
         "IO error: Connection refused (os error 111)"},
        {Error::live_account_guard("D123", true), Error::Kind::LiveAccountGuard,
         "live account guard: account D123 is not a paper account (paperMoney=Some(true)). "
         "Set allow_live = true to trade on live accounts."},
    };
    for (const auto& c : cases) {
        // The trace names the row, because a failed EXPECT does not stop the loop and the later
        // rows still run.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.to_string(), c.text);
    }
}

TEST(ErrorDisplay, IoErrorFromErrorCodeUsesTheSystemText) {
    // The wording for ENOENT belongs to the C library, so the expected text is built from
    // ec.message() instead of a literal that could differ between platforms.
    const std::error_code ec(ENOENT, std::generic_category());
    EXPECT_EQ(Error::io(ec).to_string(), "IO error: " + ec.message());
}

// The flag has three states, and absent must stay distinct from false: nullopt prints None, false
// prints Some(false). The table in the first test covers Some(true).
TEST(ErrorDisplay, LiveAccountGuardRendersThePaperFlagLikeAnOptional) {
    EXPECT_EQ(Error::live_account_guard("D123", std::nullopt).to_string(),
              "live account guard: account D123 is not a paper account (paperMoney=None). "
              "Set allow_live = true to trade on live accounts.");
    EXPECT_EQ(Error::live_account_guard("D123", false).to_string(),
              "live account guard: account D123 is not a paper account (paperMoney=Some(false)). "
              "Set allow_live = true to trade on live accounts.");
}

TEST(ErrorConversion, HttpStatusFailureNamesStatusUrlAndBody) {
    zelkora::HttpFailure f;
    f.status = 500;
    f.url = "https://demo.example/api/orders";
    f.body = "oops";
    // With a status set, the text is built from status, URL and body. The description is filled in
    // here only to prove that it does not leak into the result.
    f.description = "ignored for status failures";
    const Error e = zelkora::from_http_failure(f);
    EXPECT_EQ(e.kind(), Error::Kind::HttpError);
    EXPECT_EQ(e.to_string(), "HTTP error: HTTP 500 from https://demo.example/api/orders: oops");
}

// A body is the server's text: its first 200 characters, escaped for a terminal.
TEST(ErrorConversion, HttpBodyIsCutAndEscaped) {
    // The limit counts characters of the raw body, before escaping. Exactly 200 pass uncut. In the
    // second row 199 letters plus a two-byte ä make 200 characters in 201 bytes, so the ä survives
    // whole and "tail" is dropped. In the third the prefix is 21 raw characters, which leaves room
    // for 179 x's; its four control characters then grow to four characters each, so 212 are
    // shown.
    const struct {
        std::string body;
        std::string shown;
    } cases[] = {
        {std::string(200, 'a'), std::string(200, 'a')},
        {std::string(199, 'a') + "\xc3\xa4" + "tail", std::string(199, 'a') + "\xc3\xa4"},
        {"\x1b[2J\x1b]0;owned\x07<html>\n" + std::string(300, 'x'),
         "\\x1b[2J\\x1b]0;owned\\x07<html>\\x0a" + std::string(200 - 21, 'x')},
    };
    for (const auto& c : cases) {
        zelkora::HttpFailure f;
        f.status = 502;
        f.url = "https://demo.example/api/x";
        f.body = c.body;
        EXPECT_EQ(zelkora::from_http_failure(f).to_string(), "HTTP error: HTTP 502 from https://demo.example/api/x: " + c.shown);
    }
}

TEST(ErrorConversion, UnreadableBodyBecomesEmpty) {
    zelkora::HttpFailure f;
    f.status = 401;
    f.url = "https://demo.example/api/login";
    // A missing body is still a status failure: the text keeps its status, URL and the closing
    // colon and space, with nothing after them.
    f.body = std::nullopt;
    EXPECT_EQ(zelkora::from_http_failure(f).to_string(), "HTTP error: HTTP 401 from https://demo.example/api/login: ");
}

TEST(ErrorConversion, TransportFailureKeepsTheClientsDescription) {
    // No status is set, which is what makes from_http_failure use the description, word for word
    // after the prefix.
    zelkora::HttpFailure f;
    f.description = "Could not resolve host: nowhere.invalid";
    EXPECT_EQ(zelkora::from_http_failure(f).to_string(), "HTTP error: Could not resolve host: nowhere.invalid");
    EXPECT_EQ(zelkora::from_websocket_failure("stream truncated").to_string(), "WebSocket error: stream truncated");
    EXPECT_EQ(zelkora::from_websocket_failure("stream truncated").kind(), Error::Kind::WebSocketError);
}
