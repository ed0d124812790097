#pragma once
// The table and CSV forms of fills (the JSON form is json::write_fills_pretty).

#include <string>
#include <vector>

#include <zelkora/records.hpp>

namespace zelkora::cli::fills {

// Header line and one line per fill; the columns are the JSON keys in their
// order, the time in UTC ISO-8601, absent values empty.
std::string format_csv(const std::vector<Fill>& fills);
// Header, rule and one row per fill, the time in US Eastern to the second.
std::string format_table(const std::vector<Fill>& fills);

}  // namespace zelkora::cli::fills
