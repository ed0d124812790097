#pragma once
// The renderings of values in diagnostic lines, in the layout the log readers
// expect: an absent optional as None and a present one as Some(...), texts
// quoted and escaped, lists as ["a", "b"], maps as {"k": "v"}.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelkora::debug {

// How a quoted text writes the C1 controls (U+0080..U+009F).
enum class C1Controls {
    Escape,  // as \u{9b}
    Raw,     // as they are: for a line that goes through terminal_safe afterwards
};

// "\"text\"" with backslash escapes for quote, backslash and control characters
// (C0, DEL and C1 as \u{1b}, \u{7f}, \u{9b}).
std::string quoted(std::string_view text, C1Controls c1 = C1Controls::Escape);
// Shortest round-trip digits; decimal for 1e-4 <= |x| < 1e16 (and zero) with a
// ".0" for whole values, exponent form otherwise ("1e16", "1.5e-7"); NaN, inf, -inf.
std::string number(double value);

std::string opt_text(const std::optional<std::string>& value,
                     C1Controls c1 = C1Controls::Escape);          // None | Some("x")
std::string opt_number(const std::optional<double>& value);        // None | Some(1.5)
std::string opt_integer(const std::optional<std::int64_t>& value);  // None | Some(5)
std::string text_list(const std::vector<std::string>& list);       // ["A", "B"]
std::string text_map(const std::map<std::string, std::string>& map);  // {"k": "v"}
std::string opt_text_map(const std::optional<std::map<std::string, std::string>>& map);
std::string nested_text_map(const std::map<std::string, std::map<std::string, std::string>>& map);

}  // namespace zelkora::debug
