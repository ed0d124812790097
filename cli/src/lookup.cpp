// lookup: symbol search plus instrument info (with the borrow status) per symbol.

#include <fmt/core.h>
#include <locale.h>
#include <wctype.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <system_error>

#include "commands.hpp"
#include "shown.hpp"

namespace zelkora::cli {

namespace {

// Decodes one UTF-8 sequence at `pos`; absent for a malformed one.
std::optional<char32_t> decode(std::string_view text, std::size_t& pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || pos + length > text.size()) return std::nullopt;
    char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[pos + i]);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (next & 0x3F);
    }
    pos += length;
    return cp;
}

void encode(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Case mapping needs a UTF-8 locale whatever the user's environment says.
locale_t utf8_locale() {
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return locale;
}

// The common letters whose upper case is more than one letter (the C library
// maps one character to one character only).
const char* special_upper(char32_t cp) {
    switch (cp) {
    case 0x00DF: return "SS";   // sharp s
    case 0xFB00: return "FF";
    case 0xFB01: return "FI";
    case 0xFB02: return "FL";
    case 0xFB03: return "FFI";
    case 0xFB04: return "FFL";
    case 0xFB05: return "ST";
    case 0xFB06: return "ST";
    default: return nullptr;
    }
}

// Shortest text that reads back as the same double, in plain decimal notation.
std::string plain_number(double value) {
    std::array<char, 512> buffer{};
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
    if (ec != std::errc{}) return fmt::format("{}", value);
    return std::string(buffer.data(), end);
}

void print_borrow_line(const std::optional<TextMap>& fields) {
    const std::string* value = nullptr;
    if (fields) {
        for (const char* key : {"EASY_TO_BORROW", "easyToBorrow", "easy_to_borrow"}) {
            if (const auto it = fields->find(key); it != fields->end()) {
                value = &it->second;
                break;
            }
        }
    }
    if (!value) {
        std::fputs("Borrow:      --\n", stdout);
    } else if (*value == "true" || *value == "1" || *value == "Y") {
        std::fputs("Borrow:      ETB (Easy to Borrow)\n", stdout);
    } else if (*value == "false" || *value == "0" || *value == "N") {
        std::fputs("Borrow:      HTB (Hard to Borrow)\n", stdout);
    } else {
        fmt::print("Borrow:      {} (raw)\n", terminal_safe(*value));
    }
}

void lookup_one(const BrokerHandle& handle, const std::string& query) {
    auto results = handle.search_symbol(query);
    if (!results) {
        fmt::print(stderr, "Symbol search failed for '{}': {}\n", terminal_safe(query), shown(results.error()));
        return;
    }
    if (results->empty()) {
        fmt::print(stderr, "No results for '{}'\n", terminal_safe(query));
        return;
    }
    const SymbolSuggest& first = results->front();
    fmt::print("=== {} ===\n", terminal_safe(first.name.value_or(query)));
    if (first.description) fmt::print("Description: {}\n", terminal_safe(*first.description));
    if (first.type) fmt::print("Type:        {}\n", terminal_safe(*first.type));
    if (first.exchange) fmt::print("Exchange:    {}\n", terminal_safe(*first.exchange));

    // Info is asked for the query as typed (upper-cased), not the result's name.
    auto info = handle.get_instrument_info(query);
    if (!info) {
        fmt::print(stderr, "Instrument info failed for '{}': {}\n", terminal_safe(query), shown(info.error()));
        return;
    }
    print_borrow_line(info->additionalFields);
    if (info->quantityIncrement) fmt::print("Qty Incr:    {}\n", plain_number(*info->quantityIncrement));
    if (info->priceIncrement) fmt::print("Price Incr:  {}\n", plain_number(*info->priceIncrement));
    if (info->multiplier) fmt::print("Multiplier:  {}\n", plain_number(*info->multiplier));
    if (info->open) fmt::print("Market Open: {}\n", *info->open ? "Yes" : "No");
}

}  // namespace

std::string upper_case(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const locale_t locale = utf8_locale();
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto cp = decode(text, pos);
        if (!cp) {
            // Not UTF-8: keep the byte as it is.
            out.push_back(text[pos++]);
            continue;
        }
        if (const char* expanded = special_upper(*cp)) {
            out += expanded;
            continue;
        }
        char32_t upper = *cp;
        if (upper < 0x80) {
            if (upper >= 'a' && upper <= 'z') upper -= 'a' - 'A';
        } else if (locale) {
            upper = static_cast<char32_t>(towupper_l(static_cast<wint_t>(upper), locale));
        }
        encode(upper, out);
    }
    return out;
}

int run_lookup(BrokerSession& session, const cmd::Lookup& command) {
    bool first = true;
    for (const std::string& symbol : command.symbols) {
        if (!first) std::fputs("\n", stdout);
        first = false;
        lookup_one(*session.handle, upper_case(symbol));
    }
    return 0;
}

}  // namespace zelkora::cli
