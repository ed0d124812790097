#include "dxtrade/session/auth.hpp"

#include "debug_render.hpp"
#include "debug_switch.hpp"
#include "dxtrade/session/rest.hpp"
#include "diagnostics.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "json_record.hpp"
#include "numbers.hpp"
#include "secret_text.hpp"
#include <zelkora/terminal_text.hpp>

namespace zelkora::dxtrade {

namespace {

constexpr const char* kClientHints = R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")";
constexpr const char* kPlatformHint = R"("Linux")";
constexpr const char* kAcceptLanguage = "en-US,en;q=0.9";
constexpr const char* kAcceptEncoding = "gzip, deflate, br, zstd";
constexpr const char* kJsonContentType = "application/json; charset=UTF-8";

std::string_view trim_ws(std::string_view s) {
    auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

void CookieJar::merge_from_response(const HttpResponse& response) {
    for (const std::string& header : response.set_cookies) {
        std::string_view pair(header);
        if (auto semi = pair.find(';'); semi != std::string_view::npos) pair = pair.substr(0, semi);
        auto eq = pair.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = trim_ws(pair.substr(0, eq));
        std::string_view value = trim_ws(pair.substr(eq + 1));
        // The jar's entries are echoed back in a Cookie header: a server that
        // slips a line break or NUL into one must not be able to add header lines.
        if (!auth::header_safe(name) || !auth::header_safe(value)) {
            diagnostics::debug("[auth] Dropping a Set-Cookie whose name or value holds CR, LF or NUL\n");
            continue;
        }
        entries.insert_or_assign(std::string(name), std::string(value));
    }
}

std::string CookieJar::to_header_string() const {
    std::string out;
    for (const auto& [name, value] : entries) {
        if (!out.empty()) out += "; ";
        out += name;
        out += '=';
        out += value;
    }
    return out;
}

}  // namespace zelkora::dxtrade

namespace zelkora::dxtrade::auth {

namespace {

// Only `loginInfoTO.successful` being true counts; every other member, and a
// value of another kind, is looked past.
struct LoginInfo {
    std::optional<bool> successful;
    std::optional<std::string> errorMessage;  // the platform's reason for a refusal
};

struct LoginAnswer {
    std::optional<LoginInfo> loginInfoTO;
};

// A number of the reader's compact text in the pretty layout.
std::string pretty_number(std::string_view token) {
    if (token.find_first_of(".eE") == std::string_view::npos) return std::string(token);
    return shortest_number_pretty_layout(std::strtod(std::string(token).c_str(), nullptr));
}

// The answer in the layout a refused login has always shown it: two spaces per
// level, `"key": value`, empty containers as {} and []. `compact` is the
// reader's compact text of it (no white space, keys sorted and unique, texts
// escaped), so only the layout and the number form change here.
std::string pretty_answer(std::string_view compact) {
    std::string out;
    std::size_t level = 0;
    const auto new_line = [&] {
        out.push_back('\n');
        out.append(2 * level, ' ');
    };
    for (std::size_t i = 0; i < compact.size();) {
        const char c = compact[i];
        if (c == '"') {
            std::size_t end = i + 1;
            while (end < compact.size() && compact[end] != '"') end += compact[end] == '\\' ? 2 : 1;
            out.append(compact.substr(i, end + 1 - i));
            i = end + 1;
        } else if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            out.push_back(c);
            if (i + 1 < compact.size() && compact[i + 1] == close) {
                out.push_back(close);
                i += 2;
                continue;
            }
            ++level;
            new_line();
            ++i;
        } else if (c == '}' || c == ']') {
            --level;
            new_line();
            out.push_back(c);
            ++i;
        } else if (c == ',') {
            out.push_back(',');
            new_line();
            ++i;
        } else if (c == ':') {
            out += ": ";
            ++i;
        } else {
            const std::size_t end = std::min(compact.find_first_of(",:]}", i), compact.size());
            const std::string_view token = compact.substr(i, end - i);
            out += c == '-' || (c >= '0' && c <= '9') ? pretty_number(token) : std::string(token);
            i = end;
        }
    }
    return out;
}

}  // namespace

}  // namespace zelkora::dxtrade::auth

namespace zelkora::json {

using dxtrade::auth::LoginAnswer;
using dxtrade::auth::LoginInfo;

template <>
struct RecordFields<LoginInfo> {
    static constexpr std::string_view name = "LoginInfo";
    static constexpr bool objects_only = true;
    static std::span<const FieldDesc<LoginInfo>> fields() {
        static constexpr std::array table{make_field<&LoginInfo::successful, Rule::Lenient>("successful"),
                                          make_field<&LoginInfo::errorMessage, Rule::Lenient>("errorMessage")};
        return table;
    }
};

template <>
struct RecordFields<LoginAnswer> {
    static constexpr std::string_view name = "LoginAnswer";
    static constexpr bool objects_only = true;
    static std::span<const FieldDesc<LoginAnswer>> fields() {
        static constexpr std::array table{make_field<&LoginAnswer::loginInfoTO, Rule::Lenient>("loginInfoTO")};
        return table;
    }
};

}  // namespace zelkora::json

namespace zelkora::dxtrade::auth {

bool header_safe(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

namespace {

// The error with its text passed through hide_credentials; kind unchanged.
Error without_credentials(const Error& error, std::string_view username, std::string_view password) {
    return hide_secrets(error, {password, username});
}

}  // namespace

std::string hide_credentials(std::string text, std::string_view username, std::string_view password) {
    return hide_secrets(std::move(text), {password, username});
}

HeaderList page_headers() {
    return {
        {"Accept",
         "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8"},
        {"Accept-Language", kAcceptLanguage},
        {"Accept-Encoding", kAcceptEncoding},
        {"Sec-CH-UA", kClientHints},
        {"Sec-CH-UA-Mobile", "?0"},
        {"Sec-CH-UA-Platform", kPlatformHint},
        {"Sec-Fetch-Dest", "document"},
        {"Sec-Fetch-Mode", "navigate"},
        {"Sec-Fetch-Site", "none"},
        {"Sec-Fetch-User", "?1"},
        {"Upgrade-Insecure-Requests", "1"},
    };
}

namespace {

// The XHR header set; the CSRF token and the tracking id rows are present only
// for the requests that carry them.
HeaderList xhr_headers(std::string_view base_url, const std::string_view* csrf_token,
                       const std::string_view* tracking_id, std::string_view cookie_header) {
    HeaderList h;
    h.reserve(16);
    h.emplace_back("Content-Type", kJsonContentType);
    h.emplace_back("Accept", "*/*");
    h.emplace_back("Accept-Language", kAcceptLanguage);
    h.emplace_back("Accept-Encoding", kAcceptEncoding);
    h.emplace_back("X-Requested-With", "XMLHttpRequest");
    if (csrf_token) h.emplace_back("X-CSRF-Token", std::string(*csrf_token));
    if (tracking_id) h.emplace_back("X-Atmosphere-tracking-id", std::string(*tracking_id));
    h.emplace_back("Sec-CH-UA", kClientHints);
    h.emplace_back("Sec-CH-UA-Mobile", "?0");
    h.emplace_back("Sec-CH-UA-Platform", kPlatformHint);
    h.emplace_back("Sec-Fetch-Dest", "empty");
    h.emplace_back("Sec-Fetch-Mode", "cors");
    h.emplace_back("Sec-Fetch-Site", "same-origin");
    h.emplace_back("Origin", std::string(base_url));
    h.emplace_back("Referer", std::string(base_url) + "/");
    h.emplace_back("Cookie", std::string(cookie_header));
    return h;
}

}  // namespace

HeaderList login_headers(std::string_view base_url, std::string_view cookie_header) {
    return xhr_headers(base_url, nullptr, nullptr, cookie_header);
}

HeaderList switch_headers(std::string_view base_url, std::string_view csrf_token, std::string_view cookie_header) {
    return xhr_headers(base_url, &csrf_token, nullptr, cookie_header);
}

HeaderList handle_headers(std::string_view base_url, std::string_view csrf_token, std::string_view tracking_id,
                          std::string_view cookie_header) {
    return xhr_headers(base_url, &csrf_token, &tracking_id, cookie_header);
}

std::string scrape_csrf(std::string_view page) {
    constexpr std::string_view kName = R"(name="csrf")";
    constexpr std::string_view kContent = R"(content=")";
    auto at = page.find(kName);
    if (at == std::string_view::npos) return {};
    auto content = page.find(kContent, at + kName.size());
    if (content == std::string_view::npos) return {};
    auto start = content + kContent.size();
    auto end = page.find('"', start);
    if (end == std::string_view::npos) return {};
    std::string_view token = page.substr(start, end - start);
    if (!header_safe(token)) {
        diagnostics::debug("[auth] CSRF token holds CR, LF or NUL; continuing without a token\n");
        return {};
    }
    return std::string(token);
}

Status check_login_answer(std::string_view body) {
    // A NUL byte is never JSON, wherever it stands (and never ends the answer early).
    if (const auto nul = body.find('\0'); nul != std::string_view::npos) {
        return fail(Error::io(
            fmt::format("Failed to read JSON: syntax error at byte {}: a NUL character is not JSON", nul + 1)));
    }
    // The whole answer is read first: it is shown below when the login is refused.
    auto whole = json::read_text<JsonText>(body);
    if (!whole) return fail(Error::io(fmt::format("Failed to read JSON: {}", whole.error())));
    const auto answer = json::read_text<LoginAnswer>(whole->text);
    if (answer && answer->loginInfoTO && answer->loginInfoTO->successful == true) return {};
    // The platform's reason, when it gives one, is the refusal: quoted on one line.
    if (answer && answer->loginInfoTO && answer->loginInfoTO->errorMessage)
        return fail(Error::login_failed(fmt::format("Login failed: {}", debug::quoted(*answer->loginInfoTO->errorMessage))));
    return fail(Error::login_failed(fmt::format("Login failed: {}", pretty_answer(whole->text))));
}

namespace {

// check_status of an answer, its body's credentials hidden before the error
// cuts it (a cut could leave part of one that no longer matches).
Status refusal(const HttpResponse& answer, std::string_view username, std::string_view password) {
    if (check_status(answer)) return {};
    HttpResponse shown = answer;
    shown.body = hide_credentials(std::move(shown.body), username, password);
    return check_status(shown);
}

Result<LoginResult> log_in(const HttpClient& http, std::string_view base_url, std::string_view username,
                           std::string_view password) {
    LoginResult result;

    HttpRequest page{"GET", std::string(base_url), page_headers(), std::nullopt};
    auto page_answer = http.send(page);
    if (!page_answer) return fail(page_answer.error());
    if (auto ok = refusal(*page_answer, username, password); !ok) return fail(ok.error());
    result.cookies.merge_from_response(*page_answer);
    result.csrf_token = scrape_csrf(page_answer->body);

    std::string body;
    try {
        nlohmann::json credentials = nlohmann::json::object();
        credentials["password"] = std::string(password);
        credentials["username"] = std::string(username);
        body = credentials.dump();
    } catch (const nlohmann::json::exception& e) {
        return fail(Error::json(e.what()));
    }
    HttpRequest login{"POST", fmt::format("{}/api/auth/login", base_url),
                      login_headers(base_url, result.cookies.to_header_string()), std::move(body)};
    auto login_answer = http.send(login);
    if (!login_answer) return fail(login_answer.error());
    if (auto ok = refusal(*login_answer, username, password); !ok) return fail(ok.error());
    result.cookies.merge_from_response(*login_answer);
    if (auto ok = check_login_answer(login_answer->body); !ok) return fail(ok.error());
    return result;
}

}  // namespace

Result<LoginResult> web_login(const HttpClient& http, std::string_view base_url, std::string_view username,
                              std::string_view password) {
    // Every failure quotes what the server answered, and a server may echo the
    // credentials it was sent (or that a page holds) back in it.
    auto result = log_in(http, base_url, username, password);
    if (!result) return fail(without_credentials(result.error(), username, password));
    return result;
}

Result<std::optional<HttpFailure>> switch_account(const HttpClient& http, std::string_view base_url,
                                                  std::string_view csrf_token, std::string_view account_id,
                                                  CookieJar& cookies) {
    HttpRequest request{"POST",
                        fmt::format("{}/api/accounts/switch?accountId={}", base_url, rest::encode_query_value(account_id)),
                        switch_headers(base_url, csrf_token, cookies.to_header_string()), std::string()};
    auto answer = http.send(request);
    if (!answer) return fail(answer.error());
    cookies.merge_from_response(*answer);
    if (answer->status >= 400) {
        // A refusal page can be long: the same excerpt an HTTP error shows.
        diagnostics::write(fmt::format("[auth] switch_account got {} for account {}: {}\n", answer->status, account_id,
                                       first_chars(answer->body, kHttpErrorBodyChars)));
        return HttpFailure{.status = answer->status, .url = answer->url, .body = answer->body};
    }
    return std::optional<HttpFailure>();
}

}  // namespace zelkora::dxtrade::auth
