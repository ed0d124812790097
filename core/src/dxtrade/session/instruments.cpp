// Instrument search and instrument info: two read-only lookups.

#include <fmt/core.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "dxtrade/session/mod.hpp"
#include "dxtrade/session/rest.hpp"
#include "json_record.hpp"
#include "record_tables.hpp"
#include <zelkora/records_json.hpp>

namespace zelkora::dxtrade {

namespace {

using nlohmann::json;

// nlohmann keeps the last of two equal keys silently; the answer's known
// members must not be ambiguous, so every object remembers which keys it
// repeated. The same parse refuses nesting no reader here could walk.
const std::string kRepeatedKeys(zelkora::json::kRepeatedKeysMember);

Result<json> parse_marking_repeats(std::string_view text) {
    auto parsed = zelkora::json::parse(text);
    if (!parsed) return fail(rest::json_read_error(parsed.error().message()));
    return std::move(*parsed);
}

bool repeated(const json& object, const std::string& key) {
    const auto marker = object.find(kRepeatedKeys);
    if (marker == object.end()) return false;
    for (const auto& k : *marker) {
        if (k == key) return true;
    }
    return false;
}

// A member that is missing or null is absent.
const json* member(const json& object, const std::string& key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

Status check_object(const json& value, std::string_view what) {
    if (!value.is_object()) {
        return fail(rest::json_read_error(fmt::format("invalid type: {}, expected {}", value.type_name(), what)));
    }
    return {};
}

Status check_unique(const json& object, const std::vector<std::string>& keys) {
    for (const auto& key : keys) {
        if (repeated(object, key)) return fail(rest::json_read_error(fmt::format("duplicate field `{}`", key)));
    }
    return {};
}

Result<std::optional<std::string>> text_member(const json& object, const std::string& key) {
    const json* value = member(object, key);
    if (!value) return std::optional<std::string>{};
    if (!value->is_string()) {
        return fail(rest::json_read_error(
            fmt::format("invalid type: {} for `{}`, expected a string", value->type_name(), key)));
    }
    return std::optional<std::string>(value->get<std::string>());
}

Result<SymbolSuggest> read_suggest(const json& object) {
    if (auto ok = check_object(object, "a suggestion object"); !ok) return fail(ok.error());
    if (auto ok = check_unique(object, {"id", "name", "description", "type", "exchange", "tickSize"}); !ok) {
        return fail(ok.error());
    }
    SymbolSuggest suggest;
    if (const json* id = member(object, "id")) suggest.id = zelkora::json::string_or_number(*id);
    for (auto [key, field] : {std::pair{"name", &suggest.name}, std::pair{"description", &suggest.description},
                              std::pair{"type", &suggest.type}, std::pair{"exchange", &suggest.exchange}}) {
        auto text = text_member(object, key);
        if (!text) return fail(text.error());
        *field = std::move(*text);
    }
    if (const json* tick = member(object, "tickSize")) {
        if (!tick->is_number()) {
            return fail(rest::json_read_error(
                fmt::format("invalid type: {} for `tickSize`, expected a number", tick->type_name())));
        }
        suggest.tickSize = tick->get<double>();
    }
    return suggest;
}

Result<std::vector<SymbolSuggest>> read_search_answer(std::string_view body) {
    auto parsed = parse_marking_repeats(body);
    if (!parsed) return fail(parsed.error());
    const json& answer = *parsed;
    if (auto ok = check_object(answer, "a search answer object"); !ok) return fail(ok.error());
    if (auto ok = check_unique(answer, {"root"}); !ok) return fail(ok.error());
    std::vector<SymbolSuggest> out;
    const json* root = member(answer, "root");
    if (!root) return out;
    if (auto ok = check_object(*root, "the root object"); !ok) return fail(ok.error());
    if (auto ok = check_unique(*root, {"suggests"}); !ok) return fail(ok.error());
    const json* suggests = member(*root, "suggests");
    if (!suggests) return out;
    if (!suggests->is_array()) {
        return fail(rest::json_read_error(
            fmt::format("invalid type: {} for `suggests`, expected an array", suggests->type_name())));
    }
    out.reserve(suggests->size());
    for (const auto& entry : *suggests) {
        auto suggest = read_suggest(entry);
        if (!suggest) return fail(suggest.error());
        out.push_back(std::move(*suggest));
    }
    return out;
}

Result<HttpResponse> get(const DxTradeHandle& handle, std::string url) {
    return rest::send_checked(*handle.http, HttpRequest{"GET", std::move(url), handle.auth_headers(), std::nullopt});
}

}  // namespace

Result<std::vector<SymbolSuggest>> DxTradeHandle::search_symbol(std::string_view text) const {
    auto response = get(*this, fmt::format("{}/api/suggest/multiasset?text={}&instrumentTypes=STOCK"
                                           "&instrumentTypes=ETF&groupBy=NONE",
                                           base_url, rest::encode_query_value(text)));
    if (!response) return fail(response.error());
    return read_search_answer(response->body);
}

Result<Instrument> DxTradeHandle::get_instrument_info(std::string_view symbol) const {
    auto response = get(*this, fmt::format("{}/api/instruments/info?symbol={}&timezoneOffset=-300&withExDividends=true",
                                           base_url, rest::encode_query_value(symbol)));
    if (!response) return fail(response.error());
    auto instrument = zelkora::json::read_text<Instrument>(response->body);
    if (!instrument) return fail(rest::json_read_error(instrument.error()));
    return std::move(*instrument);
}

}  // namespace zelkora::dxtrade
