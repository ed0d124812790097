// Identifiers as text: account ids come as strings or numbers.

#include <dxtrade_wire/messages.hpp>

#include <nlohmann/json.hpp>

#include <zelkora/records_json.hpp>

namespace zelkora::dxtrade {

// A string comes back without JSON quotes, so the string "12" and the number 12 give the same
// text; null gives empty text.
std::string value_to_string(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return {};
        case nlohmann::json::value_t::string: return value.get<std::string>();
        case nlohmann::json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
        // Kept apart from the signed case so that values above the int64 maximum, such as
        // 9223372036854775808, keep their digits.
        case nlohmann::json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float: return format_shortest(value.get<double>());
        default: return json::dump_compact(value);
    }
}

}  // namespace zelkora::dxtrade
