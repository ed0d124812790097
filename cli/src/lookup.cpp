// lookup: symbol search plus instrument info (with the borrow status) per symbol.

#include <fmt/core.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <system_error>
#include <vector>

#include <zelkora/records_json.hpp>
#include <zelkora_common/utf8_append.hpp>

#include "commands.hpp"
#include "machine_output.hpp"
#include "stdout_writer.hpp"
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

// The instrument's easy-to-borrow flag, under whichever key its source uses.
const std::string* borrow_field(const std::optional<TextMap>& fields) {
    if (!fields) return nullptr;
    for (const char* key : {"EASY_TO_BORROW", "easyToBorrow", "easy_to_borrow"}) {
        if (const auto it = fields->find(key); it != fields->end()) return &it->second;
    }
    return nullptr;
}

bool says_easy(const std::string& value) { return value == "true" || value == "1" || value == "Y"; }
bool says_hard(const std::string& value) { return value == "false" || value == "0" || value == "N"; }

void print_borrow_line(const std::optional<TextMap>& fields) {
    const std::string* value = borrow_field(fields);
    if (!value) {
        out::write("Borrow:      --\n");
    } else if (says_easy(*value)) {
        out::write("Borrow:      ETB (Easy to Borrow)\n");
    } else if (says_hard(*value)) {
        out::write("Borrow:      HTB (Hard to Borrow)\n");
    } else {
        out::print("Borrow:      {} (raw)\n", terminal_safe(*value));
    }
}

// "ETB" or "HTB"; absent when the flag is missing or says neither (its text
// is still in the instrument's additional fields).
std::optional<std::string> borrow_status(const std::optional<TextMap>& fields) {
    const std::string* value = borrow_field(fields);
    if (value && says_easy(*value)) return "ETB";
    if (value && says_hard(*value)) return "HTB";
    return std::nullopt;
}

// What lookup found for one symbol: the first search result, the instrument
// record, and the failure line's text when a step failed.
struct LookupResult {
    std::string query;  // upper-cased, as sent
    std::optional<SymbolSuggest> suggest;
    std::optional<Instrument> instrument;
    std::optional<std::string> error;
    bool failed = false;  // a request failed (not: the search found nothing)
};

// Failures go to standard error in either form; the table goes to standard
// output as it is found.
LookupResult lookup_one(Session& session, const std::string& query, bool table) {
    LookupResult result{query, std::nullopt, std::nullopt, std::nullopt};
    auto results = session.search_symbol(query);
    if (!results) {
        fmt::print(stderr, "Symbol search failed for '{}': {}\n", terminal_safe(query), shown(results.error()));
        result.error = fmt::format("Symbol search failed for '{}': {}", query, results.error().to_string());
        result.failed = true;
        return result;
    }
    if (results->empty()) {
        fmt::print(stderr, "No results for '{}'\n", terminal_safe(query));
        result.error = fmt::format("No results for '{}'", query);
        return result;
    }
    const SymbolSuggest& first = results->front();
    result.suggest = first;
    if (table) {
        out::print("=== {} ===\n", terminal_safe(first.name.value_or(query)));
        if (first.description) out::print("Description: {}\n", terminal_safe(*first.description));
        if (first.type) out::print("Type:        {}\n", terminal_safe(*first.type));
        if (first.exchange) out::print("Exchange:    {}\n", terminal_safe(*first.exchange));
    }

    // Info is asked for the query as typed (upper-cased), not the result's name.
    auto info = session.instrument_info(query);
    if (!info) {
        fmt::print(stderr, "Instrument info failed for '{}': {}\n", terminal_safe(query), shown(info.error()));
        result.error = fmt::format("Instrument info failed for '{}': {}", query, info.error().to_string());
        result.failed = true;
        return result;
    }
    result.instrument = *info;
    if (table) {
        print_borrow_line(info->additionalFields);
        if (info->quantityIncrement) out::print("Qty Incr:    {}\n", plain_number(*info->quantityIncrement));
        if (info->priceIncrement) out::print("Price Incr:  {}\n", plain_number(*info->priceIncrement));
        if (info->multiplier) out::print("Multiplier:  {}\n", plain_number(*info->multiplier));
        if (info->open) out::print("Market Open: {}\n", *info->open ? "Yes" : "No");
    }
    return result;
}

std::string optional_text(const std::optional<std::string>& text) {
    return text ? json::write_string(*text) : "null";
}

// One object per symbol, in the order asked, with what the table shows and the
// instrument record it came from.
std::string lookup_json(const std::vector<LookupResult>& results) {
    std::vector<std::string> elements;
    for (const LookupResult& r : results) {
        const auto suggested = [&](std::optional<std::string> SymbolSuggest::*member) {
            return r.suggest ? optional_text((*r.suggest).*member) : "null";
        };
        // The table's heading: the result's name, else the query.
        std::optional<std::string> name;
        if (r.suggest) name = r.suggest->name.value_or(r.query);
        const std::optional<std::string> borrow =
            r.instrument ? borrow_status(r.instrument->additionalFields) : std::nullopt;
        elements.push_back(machine::object_of(
            {
                {"query", json::write_string(r.query)},
                {"name", optional_text(name)},
                {"description", suggested(&SymbolSuggest::description)},
                {"type", suggested(&SymbolSuggest::type)},
                {"exchange", suggested(&SymbolSuggest::exchange)},
                {"borrow", optional_text(borrow)},
                {"instrument", r.instrument ? json::write_instrument(*r.instrument, 2, 2) : "null"},
                {"error", optional_text(r.error)},
            },
            1));
    }
    return machine::array_of(elements);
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
        utf8::append(out, upper);
    }
    return out;
}

int run_lookup(Session& session, const cmd::Lookup& command) {
    const bool table = command.output != kOutputJson;
    std::vector<LookupResult> results;
    for (const std::string& symbol : command.symbols) {
        if (table && !results.empty()) out::write("\n");
        results.push_back(lookup_one(session, upper_case(symbol), table));
    }
    if (!table) out::print("{}\n", lookup_json(results));
    // A report cut short by a failed request is no answer to rely on: the run
    // fails, though every symbol was tried and printed as far as it went.
    const bool any_failed = std::ranges::any_of(results, [](const LookupResult& r) { return r.failed; });
    return any_failed ? 1 : 0;
}

}  // namespace zelkora::cli
