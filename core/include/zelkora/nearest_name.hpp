#pragma once
// The name a user most likely meant when what they typed is none of the known
// ones: a command on the command line, a table or key in the configuration file.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelkora {

// Single-character edits (insert, delete, replace, or swap of two neighbours)
// that turn `a` into `b`: the common typing slips. ASCII letters compare without
// their case, so `ID` is no slip away from `id`.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The known name `typed` most likely meant: the nearest within a third of its
// length (one slip for short names, at most three), else the only one that
// `typed` begins (three characters at least); nothing when none is close.
std::optional<std::string> nearest_name(std::string_view typed, std::span<const std::string_view> known);

}  // namespace zelkora
