// Readers of the REST answers whose outcome the handle reports.

#include "dxtrade/session/answers.hpp"

#include <fmt/core.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "dxtrade/session/rest.hpp"
#include "json_record.hpp"
#include <zelkora/records_json.hpp>

namespace zelkora::dxtrade::rest {

namespace {

using nlohmann::json;

// nlohmann keeps the last of two equal keys silently; the answer's known
// members must not be ambiguous, so every object remembers which keys it
// repeated. The same parse refuses nesting no reader here could walk.
const std::string kRepeatedKeys(zelkora::json::kRepeatedKeysMember);

Result<json> parse_marking_repeats(std::string_view text) {
    auto parsed = zelkora::json::parse(text);
    if (!parsed) return fail(json_read_error(parsed.error().message()));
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
        return fail(json_read_error(fmt::format("invalid type: {}, expected {}", value.type_name(), what)));
    }
    return {};
}

Status check_unique(const json& object, const std::vector<std::string>& keys) {
    for (const auto& key : keys) {
        if (repeated(object, key)) return fail(json_read_error(fmt::format("duplicate field `{}`", key)));
    }
    return {};
}

Result<std::optional<std::string>> text_member(const json& object, const std::string& key) {
    const json* value = member(object, key);
    if (!value) return std::optional<std::string>{};
    if (!value->is_string()) {
        return fail(json_read_error(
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
            return fail(json_read_error(
                fmt::format("invalid type: {} for `tickSize`, expected a number", tick->type_name())));
        }
        suggest.tickSize = tick->get<double>();
    }
    return suggest;
}

}  // namespace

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
        return fail(json_read_error(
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

std::string pre_check_line(std::string_view body) {
    const auto answer = json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (answer.is_object()) {
        const auto bp = answer.find("resultingBP");
        if (bp != answer.end() && bp->is_number()) {
            double effect = 0;
            if (const auto e = answer.find("estimatedBPEffect"); e != answer.end() && e->is_number()) {
                effect = e->get<double>();
            }
            bool pdt = false;
            if (const auto metrics = answer.find("metrics"); metrics != answer.end() && metrics->is_object()) {
                const auto flag = metrics->find("potentialDayTrader");
                pdt = flag != metrics->end() && flag->is_boolean() && flag->get<bool>();
            }
            return fmt::format("[order] pre-check: resultingBP={:.2f}, estimatedBPEffect={:.4f}, PDT={}\n",
                               bp->get<double>(), effect, pdt);
        }
    }
    return fmt::format("[order] pre-check response: {}\n", first_chars(body, 500));
}

Status read_locate_answer(std::string_view body, std::string_view action) {
    const auto answer = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (answer.is_discarded() || !answer.is_object()) return {};
    const auto status = answer.find("status");
    if (status == answer.end() || !status->is_string()) return {};
    const auto& word = status->get_ref<const std::string&>();
    if (word != "FAILED" && word != "ERROR") return {};
    std::string reason = "unknown error";
    if (const auto message = answer.find("message"); message != answer.end() && message->is_string()) {
        reason = message->get<std::string>();
    }
    return fail(Error::http(fmt::format("Short locate {} rejected: {}", action, reason)));
}

}  // namespace zelkora::dxtrade::rest
