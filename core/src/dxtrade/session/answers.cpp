// Readers of the REST answers whose outcome the handle reports. The search
// answer is read strictly (a wrong type or a repeated known key refuses it);
// the pre-check and short-locate answers are only looked into, so a member of
// another kind is absent there and a repeated key's last value counts.

#include "dxtrade/session/answers.hpp"

#include <fmt/core.h>

#include <optional>
#include <vector>

#include "dxtrade/session/rest.hpp"
#include "json_record.hpp"
#include <zelkora/terminal_text.hpp>

namespace zelkora::dxtrade::rest {

namespace {

struct SearchRoot {
    std::optional<std::vector<SymbolSuggest>> suggests;
};

// Mirrors the nesting of the body, {"root":{"suggests":[...]}}. Each level is optional, so a gap
// at either one can be told from a read error.
struct SearchAnswer {
    std::optional<SearchRoot> root;
};

struct PreCheckMetrics {
    std::optional<bool> potentialDayTrader;
};

// Only resultingBP decides whether the figures are shown; the other two members have fallbacks in
// pre_check_line.
struct PreCheckAnswer {
    std::optional<double> resultingBP;
    std::optional<double> estimatedBPEffect;
    std::optional<PreCheckMetrics> metrics;
};

// The message matters only next to a rejecting status.
struct LocateAnswer {
    std::optional<std::string> status;
    std::optional<std::string> message;
};

// An answer that is only looked into ends at its first NUL byte: a server that
// pads a rejection with NULs has still rejected.
std::string_view up_to_nul(std::string_view body) { return body.substr(0, body.find('\0')); }

}  // namespace

}  // namespace zelkora::dxtrade::rest

namespace zelkora::json {

using dxtrade::rest::LocateAnswer;
using dxtrade::rest::PreCheckAnswer;
using dxtrade::rest::PreCheckMetrics;
using dxtrade::rest::SearchAnswer;
using dxtrade::rest::SearchRoot;

// Specialisations like this one must be declared before the first use that would instantiate the
// general template, so they stand ahead of the readers that call read_text. The id may come as a
// string or a number; the remaining members keep the default rule.
template <>
struct RecordFields<SymbolSuggest> {
    static constexpr std::string_view name = "SymbolSuggest";
    static constexpr bool objects_only = true;
    static std::span<const FieldDesc<SymbolSuggest>> fields() {
        // The table is static because the returned span only points at it and must stay valid
        // after the call.
        static constexpr std::array table{
            make_field<&SymbolSuggest::id, Rule::StringOrNumber>("id"),
            make_field<&SymbolSuggest::name>("name"),
            make_field<&SymbolSuggest::description>("description"),
            make_field<&SymbolSuggest::type>("type"),
            make_field<&SymbolSuggest::exchange>("exchange"),
            make_field<&SymbolSuggest::tickSize>("tickSize"),
        };
        return table;
    }
};

template <>
struct RecordFields<SearchRoot> {
    static constexpr std::string_view name = "SearchRoot";
    static constexpr bool objects_only = true;
    static std::span<const FieldDesc<SearchRoot>> fields() {
        // No lenient rule here: a "suggests" of the wrong type makes the whole search answer fail
        // instead of passing for an empty list.
        static constexpr std::array table{make_field<&SearchRoot::suggests>("suggests")};
        return table;
    }
};

template <>
struct RecordFields<SearchAnswer> {
    static constexpr std::string_view name = "SearchAnswer";
    static constexpr bool objects_only = true;
    static std::span<const FieldDesc<SearchAnswer>> fields() {
        static constexpr std::array table{make_field<&SearchAnswer::root>("root")};
        return table;
    }
};

template <>
struct RecordFields<PreCheckMetrics> {
    static constexpr std::string_view name = "PreCheckMetrics";
    static constexpr bool objects_only = true;
    static std::span<const FieldDesc<PreCheckMetrics>> fields() {
        // Lenient, so a value such as "yes" reads as absent and the line then shows PDT=false.
        static constexpr std::array table{
            make_field<&PreCheckMetrics::potentialDayTrader, Rule::Lenient>("potentialDayTrader")};
        return table;
    }
};

// Each figure is lenient on its own: a "metrics" of another kind is treated as absent and does not
// cost the line its buying power.
template <>
struct RecordFields<PreCheckAnswer> {
    static constexpr std::string_view name = "PreCheckAnswer";
    static constexpr bool objects_only = true;
    static std::span<const FieldDesc<PreCheckAnswer>> fields() {
        static constexpr std::array table{
            make_field<&PreCheckAnswer::resultingBP, Rule::Lenient>("resultingBP"),
            make_field<&PreCheckAnswer::estimatedBPEffect, Rule::Lenient>("estimatedBPEffect"),
            make_field<&PreCheckAnswer::metrics, Rule::Lenient>("metrics"),
        };
        return table;
    }
};

// With lenient members, a numeric status counts as no status, which read_locate_answer takes as
// accepted, and a message of another kind falls back to "unknown error".
template <>
struct RecordFields<LocateAnswer> {
    static constexpr std::string_view name = "LocateAnswer";
    static constexpr bool objects_only = true;
    static std::span<const FieldDesc<LocateAnswer>> fields() {
        static constexpr std::array table{
            make_field<&LocateAnswer::status, Rule::Lenient>("status"),
            make_field<&LocateAnswer::message, Rule::Lenient>("message"),
        };
        return table;
    }
};

}  // namespace zelkora::json

namespace zelkora::dxtrade::rest {

// The body is read whole, without the cut at a NUL byte that the other two readers make. Callers
// cannot tell a missing list from an empty one: both give an empty vector, and only a read error
// fails.
Result<std::vector<SymbolSuggest>> read_search_answer(std::string_view body) {
    auto answer = json::read_text<SearchAnswer>(body);
    if (!answer) return fail(json_read_error(answer.error()));
    if (!answer->root || !answer->root->suggests) return std::vector<SymbolSuggest>{};
    return std::move(*answer->root->suggests);
}

// Has no failure result, since the line is for display only. A body of
// {"resultingBP":1234.5,"estimatedBPEffect":-0.25} gives resultingBP=1234.50,
// estimatedBPEffect=-0.2500, PDT=false. A missing effect prints as 0.0000, the same as a real
// zero.
std::string pre_check_line(std::string_view body) {
    const auto answer = json::read_text<PreCheckAnswer>(up_to_nul(body));
    if (answer && answer->resultingBP) {
        const bool pdt = answer->metrics && answer->metrics->potentialDayTrader.value_or(false);
        return fmt::format("[order] pre-check: resultingBP={:.2f}, estimatedBPEffect={:.4f}, PDT={}\n",
                           *answer->resultingBP, answer->estimatedBPEffect.value_or(0), pdt);
    }
    // Reached when the body cannot be read as well as when the figure is absent. It quotes the
    // original body, not the part before a NUL, so the reader sees what really came back.
    return fmt::format("[order] pre-check response: {}\n", first_chars(body, 500));
}

// With the action "accept", {"status":"ERROR","message":"No shares"} fails as "Short locate accept
// rejected: No shares".
Status read_locate_answer(std::string_view body, std::string_view action) {
    const auto answer = json::read_text<LocateAnswer>(up_to_nul(body));
    // Must come first: the comparison below dereferences both the answer and its status.
    if (!answer || !answer->status) return {};
    // The comparison is exact and case-sensitive, so "failed" or "REJECTED" passes as accepted.
    if (*answer->status != "FAILED" && *answer->status != "ERROR") return {};
    return fail(Error::http(
        fmt::format("Short locate {} rejected: {}", action, answer->message.value_or("unknown error"))));
}

}  // namespace zelkora::dxtrade::rest
