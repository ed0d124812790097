#pragma once
// The pieces of order-history, fills and probe-history that do not need a broker:
// US Eastern day bounds, the time range and the CSV and table forms.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app.hpp"
#include <zelkora/eastern_time.hpp>
#include <zelkora/records.hpp>

namespace zelkora::cli::history {

// The Eastern calendar of the core, named here as the commands use it.
using zelkora::CivilDate;
using zelkora::eastern_date;
using zelkora::eastern_datetime_text;
using zelkora::eastern_end_of_day;
using zelkora::eastern_midnight_today;
using zelkora::eastern_start_of_day;
using zelkora::today;

// Reads "YYYY-MM-DD" (four-digit year, two-digit month and day, nothing after);
// the error is the reason, e.g. "input is out of range".
std::expected<CivilDate, std::string> parse_date(std::string_view text);

struct TimeRange {
    std::int64_t from = 0;
    std::int64_t to = 0;
};

// The range of order-history's or fills' dates at `now_ms`, or the whole message
// line to print (status 1).
std::expected<TimeRange, std::string> compute_range(const cmd::HistoryArgs& command, std::int64_t now_ms);

// One CSV value: control characters escaped as in the tables (\x1b, \u009b), a
// leading ' when a spreadsheet would take the text for a formula (it begins with
// =, +, -, @, tab or CR and is not a plain number), and quoted (with doubled
// quotes) only when it holds a comma or a double quote.
std::string csv_field(std::string_view value);
// The CSV value of an optional text (empty when absent) and of an optional
// number with `decimals` places (empty when absent).
std::string csv_text(const std::optional<std::string>& value);
std::string csv_number(const std::optional<double>& value, int decimals);
// A number with `decimals` places for a table, `otherwise` when absent.
std::string fixed_or(const std::optional<double>& value, int decimals, std::string_view otherwise);
// Header line and one line per order.
std::string format_csv(const std::vector<Order>& orders);
// Header, rule and one row per order.
std::string format_table(const std::vector<Order>& orders);

}  // namespace zelkora::cli::history
