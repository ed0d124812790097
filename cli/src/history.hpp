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
#include <zelkora/records.hpp>

namespace zelkora::cli::history {

struct CivilDate {
    int year = 0;
    unsigned month = 0;
    unsigned day = 0;
    bool operator==(const CivilDate&) const = default;
};

// Reads "YYYY-MM-DD" (four-digit year, two-digit month and day, nothing after);
// the error is the reason, e.g. "input is out of range".
std::expected<CivilDate, std::string> parse_date(std::string_view text);

// Epoch milliseconds of the earliest instant whose America/New_York local time
// is that date at 00:00:00; absent when that local time does not exist.
std::optional<std::int64_t> eastern_start_of_day(const CivilDate& date);
// The same for 23:59:59, plus 999 milliseconds.
std::optional<std::int64_t> eastern_end_of_day(const CivilDate& date);
// The calendar date in America/New_York at the given instant.
std::optional<CivilDate> eastern_date(std::int64_t epoch_ms);

// "2024-03-11 23:59:59.999" (fraction only when not zero) in America/New_York;
// empty when the instant is outside the date library's range.
std::string eastern_datetime_text(std::int64_t epoch_ms);

struct TimeRange {
    std::int64_t from = 0;
    std::int64_t to = 0;
};

// The range of order-history's or fills' dates at `now_ms`, or the whole message
// line to print (status 1).
std::expected<TimeRange, std::string> compute_range(const cmd::HistoryArgs& command, std::int64_t now_ms);

// Today's date at the given instant: the earlier of the machine's local date
// and the America/New_York date.
std::optional<CivilDate> today(std::int64_t now_ms);
// Eastern midnight of today.
std::optional<std::int64_t> eastern_midnight_today(std::int64_t now_ms);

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
