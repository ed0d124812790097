#include "secret_text.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "dxtrade/session/rest.hpp"
#include "json_reader.hpp"

namespace zelkora {
namespace {

// The forms of one secret a server answer may quote (some may be equal).
void add_quoted_forms(std::vector<std::string>& forms, std::string_view secret) {
    if (secret.empty()) return;
    std::string json_form;
    json::append_quoted(json_form, secret);
    json_form = json_form.substr(1, json_form.size() - 2);
    std::string upper = dxtrade::rest::encode_query_value(secret);
    std::string lower_hex = upper;
    for (std::size_t at = lower_hex.find('%'); at != std::string::npos; at = lower_hex.find('%', at + 1))
        for (std::size_t i = at + 1; i < at + 3 && i < lower_hex.size(); ++i)
            lower_hex[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower_hex[i])));
    // A blank as "+", as a form body encodes it (built anew: an in-place replace
    // trips GCC 12's -Wrestrict once inlined here).
    std::string plus_form;
    plus_form.reserve(upper.size());
    for (std::size_t at = 0; at < upper.size();) {
        if (std::string_view(upper).substr(at, 3) == "%20") {
            plus_form += '+';
            at += 3;
        } else {
            plus_form += upper[at++];
        }
    }
    for (std::string* form : {&json_form, &upper, &lower_hex, &plus_form}) forms.push_back(std::move(*form));
    forms.emplace_back(secret);
}

}  // namespace

std::string hide_secrets(std::string text, std::initializer_list<std::string_view> secrets) {
    std::vector<std::string> forms;
    for (std::string_view secret : secrets) add_quoted_forms(forms, secret);
    if (forms.empty()) return text;
    // Longest first across all: a form that holds another is hidden whole.
    std::stable_sort(forms.begin(), forms.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    // One pass over the text as it came: a mask put in is never looked at again.
    std::string out;
    out.reserve(text.size());
    const std::string_view whole(text);
    for (std::size_t at = 0; at < text.size();) {
        const std::string_view rest = whole.substr(at);
        const auto hit =
            std::find_if(forms.begin(), forms.end(), [&](const std::string& form) { return rest.starts_with(form); });
        if (hit == forms.end()) {
            out.push_back(text[at++]);
        } else {
            out += "***";
            at += hit->size();
        }
    }
    return out;
}

Error hide_secrets(const Error& error, std::initializer_list<std::string_view> secrets) {
    std::string text = hide_secrets(error.message(), secrets);
    switch (error.kind()) {
    case Error::Kind::ConfigError: return Error::config(std::move(text));
    case Error::Kind::LoginFailed: return Error::login_failed(std::move(text));
    case Error::Kind::HttpError: return Error::http(std::move(text));
    case Error::Kind::WebSocketError: return Error::websocket(std::move(text));
    case Error::Kind::JsonError: return Error::json(std::move(text));
    case Error::Kind::IoError: return Error::io(std::move(text));
    case Error::Kind::LiveAccountGuard: return error;
    }
    return error;
}

}  // namespace zelkora
