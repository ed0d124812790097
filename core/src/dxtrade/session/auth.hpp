#pragma once
// Web login support: the cookie jar, the header sets and the account switch.

#include <string>
#include <string_view>
#include <unordered_map>

#include "dxtrade/transport/http.hpp"
#include <zelkora/error.hpp>

namespace zelkora::dxtrade {

class CookieJar {
public:
    // Folds every Set-Cookie of the (final) response into the jar.
    void merge_from_response(const HttpResponse& response);
    // "a=1; b=2" in the map's order; empty for an empty jar.
    std::string to_header_string() const;

    std::unordered_map<std::string, std::string> entries;
};

}  // namespace zelkora::dxtrade

namespace zelkora::dxtrade::auth {

struct LoginResult {
    std::string csrf_token;
    CookieJar cookies;
};

// Start page, CSRF scrape and login POST.
Result<LoginResult> web_login(const HttpClient& http, std::string_view base_url, std::string_view username,
                              std::string_view password);

// Asks the server to make the account current. A refusing status is logged and
// returned as the refusal, not as an error: connect goes on and judges the
// account the server keeps current, an explicit switch fails on it.
Result<std::optional<HttpFailure>> switch_account(const HttpClient& http, std::string_view base_url,
                                                  std::string_view csrf_token, std::string_view account_id,
                                                  CookieJar& cookies);

// The browser header sets, in wire order (the User-Agent is client-wide).
HeaderList page_headers();
HeaderList login_headers(std::string_view base_url, std::string_view cookie_header);
HeaderList switch_headers(std::string_view base_url, std::string_view csrf_token, std::string_view cookie_header);
HeaderList handle_headers(std::string_view base_url, std::string_view csrf_token, std::string_view tracking_id,
                          std::string_view cookie_header);

// The content of the first `content="` after the first `name="csrf"`; empty when
// any part is missing or the token could not safely go into a header.
std::string scrape_csrf(std::string_view page);

// Judges the login answer body: IoError when it is not JSON, LoginFailed with
// the pretty JSON unless "/loginInfoTO/successful" is the boolean true.
Status check_login_answer(std::string_view body);

// True when the text can go into a request header as it is (no CR, LF or NUL).
bool header_safe(std::string_view value);

// A text that quotes a server's answer, with every form in which the answer
// could carry the user name or the password replaced by "***": as given,
// JSON-escaped (as a JSON string would hold it) and percent-encoded (upper- or
// lower-case hex, a blank as %20 or +). The login's errors and the doctor's
// checks go through it; the rule itself is hide_secrets (secret_text.hpp), which
// the Flex client's texts pass too.
std::string hide_credentials(std::string text, std::string_view username, std::string_view password);

}  // namespace zelkora::dxtrade::auth
