#include <zelkora/records.hpp>

#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "numbers.hpp"

namespace zelkora {

const char* to_string(ShortLocateStatus status) {
    switch (status) {
        case ShortLocateStatus::Pending: return "Pending";
        case ShortLocateStatus::Quoted: return "Quoted";
        case ShortLocateStatus::Accepted: return "Accepted";
        case ShortLocateStatus::Declined: return "Declined";
        case ShortLocateStatus::Expired: return "Expired";
        case ShortLocateStatus::Failed: return "Failed";
    }
    return "Pending";
}

namespace {

// Proleptic Gregorian date of a day count since 1970-01-01 (H. Hinnant's
// civil_from_days), on 64-bit integers so every accepted range is exact.
struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

CivilDate civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = yoe + era * 400;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return {m <= 2 ? y + 1 : y, m, d};
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// The calendar range we accept, years -262143 to 262142: a stamp outside it is
// refused rather than printed as garbage, and the bounds are those the DXtrade
// tools were checked against, so far-off stamps are refused the same way.
constexpr std::int64_t kMinYear = -262143;
constexpr std::int64_t kMaxYear = 262142;

}  // namespace

std::string epoch_ms_to_iso(std::int64_t ms) {
    const std::int64_t secs = floor_div(ms, 1000);
    const std::int64_t days = floor_div(secs, 86400);
    const std::int64_t sod = secs - days * 86400;
    // |days| here is at most ~1.1e11, far inside what civil_from_days handles.
    const CivilDate date = civil_from_days(days);
    if (date.year < kMinYear || date.year > kMaxYear) return {};
    std::string year;
    if (date.year >= 0 && date.year <= 9999) {
        year = fmt::format("{:04}", date.year);
    } else {
        year = fmt::format("{:+05}", date.year);
    }
    return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, date.month, date.day, sod / 3600, (sod / 60) % 60,
                       sod % 60);
}

std::string epoch_ms_to_iso_millis(std::int64_t ms) {
    std::string text = epoch_ms_to_iso(ms);
    const std::int64_t millis = ms - floor_div(ms, 1000) * 1000;
    if (text.empty() || millis == 0) return text;
    text.pop_back();  // the Z
    return fmt::format("{}.{:03}Z", text, millis);
}

std::string format_shortest(double value) { return shortest_number(value, -5); }

}  // namespace zelkora
