#pragma once
// US Eastern (America/New_York) calendar days, where the brokers' trading days
// and the history commands' dates live, and the "today" a trader looks at.

#include <cstdint>
#include <optional>
#include <string>

namespace zelkora {

struct CivilDate {
    int year = 0;
    unsigned month = 0;
    unsigned day = 0;
    bool operator==(const CivilDate&) const = default;
};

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

// Today's date at the given instant: the earlier of the machine's local date
// and the America/New_York date. West of New York the Eastern date turns in the
// local evening, when the new Eastern day holds nothing yet.
std::optional<CivilDate> today(std::int64_t now_ms);
// Eastern midnight of today.
std::optional<std::int64_t> eastern_midnight_today(std::int64_t now_ms);

}  // namespace zelkora
