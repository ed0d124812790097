#pragma once
// Diagnostic renderings in the Rust debug style the log readers expect:
// None / Some(...), quoted and escaped texts, ["a", "b"], {"k": "v"}.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelkora::debug {

// "\"text\"" with backslash escapes for quote, backslash and control characters
// (C0, DEL and C1 as \u{1b}, \u{7f}, \u{9b}).
std::string quoted(std::string_view text);
// Shortest round-trip digits; decimal for 1e-4 <= |x| < 1e16 (and zero) with a
// ".0" for whole values, exponent form otherwise ("1e16", "1.5e-7"); NaN, inf, -inf.
std::string number(double value);

std::string opt_text(const std::optional<std::string>& value);     // None | Some("x")
std::string opt_number(const std::optional<double>& value);        // None | Some(1.5)
std::string opt_integer(const std::optional<std::int64_t>& value);  // None | Some(5)
std::string text_list(const std::vector<std::string>& list);       // ["A", "B"]
std::string text_map(const std::map<std::string, std::string>& map);  // {"k": "v"}
std::string opt_text_map(const std::optional<std::map<std::string, std::string>>& map);
std::string nested_text_map(const std::map<std::string, std::map<std::string, std::string>>& map);

}  // namespace zelkora::debug
