#pragma once
// Web login support: the cookie jar, the header sets and the account switch.

#include <string>
#include <string_view>
#include <unordered_map>

#include "dxtrade/http.hpp"
#include "error.hpp"

namespace zelkora::dxtrade {

class CookieJar {
public:
    // Folds every Set-Cookie of the (final) response into the jar.
    void merge_from_response(const HttpResponse& response);
    // "a=1; b=2" in the map's order; empty for an empty jar.
    std::string to_header_string() const;

    std::unordered_map<std::string, std::string> entries;
};

// ZELKORA_DEBUG set to valid Unicode; read once per process.
bool debug_enabled();

}  // namespace zelkora::dxtrade

namespace zelkora::dxtrade::auth {

struct LoginResult {
    std::string csrf_token;
    CookieJar cookies;
};

// Start page, CSRF scrape and login POST.
Result<LoginResult> web_login(const HttpClient& http, std::string_view base_url, std::string_view username,
                              std::string_view password);

// Asks the server to make the account current. A refusing status is logged, not an error.
Status switch_account(const HttpClient& http, std::string_view base_url, std::string_view csrf_token,
                      std::string_view account_id, CookieJar& cookies);

}  // namespace zelkora::dxtrade::auth
