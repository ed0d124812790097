/*
 * Converts between epoch milliseconds and New York calendar days, and picks the day to treat as
 * today. The conversions share one time zone, looked up once, and return nothing (or empty text)
 * when it is unavailable or the input cannot be represented, so callers must handle an empty
 * result. today() weighs the Eastern date against the machine's local date, and
 * eastern_midnight_today() turns that choice back into an instant.
 */
#include <zelkora/eastern_time.hpp>

#include <date/date.h>
#include <date/tz.h>

#include <chrono>
#include <ctime>
#include <stdexcept>
#include <tuple>

namespace zelkora {

namespace {

using namespace std::chrono;

// A failed lookup is remembered as null for the rest of the run, so callers test for null instead
// of catching exceptions.
const date::time_zone* eastern_zone() {
    static const date::time_zone* const zone = []() -> const date::time_zone* {
        try {
            return date::locate_zone("America/New_York");
        } catch (const std::exception&) {
            return nullptr;
        }
    }();
    return zone;
}

// The date library's years run from -32767 to 32767.
constexpr date::sys_days kFirstDay = date::sys_days{date::year{-32767} / date::January / 2};
// Stopping short of the outermost days leaves room for the shift of a few hours to local time,
// which could otherwise step outside the library's years.
constexpr date::sys_days kLastDay = date::sys_days{date::year{32767} / date::December / 30};

bool in_library_range(std::int64_t epoch_ms) {
    constexpr auto first = duration_cast<milliseconds>(kFirstDay.time_since_epoch()).count();
    constexpr auto last = duration_cast<milliseconds>(kLastDay.time_since_epoch()).count();
    return epoch_ms >= first && epoch_ms <= last;
}

std::optional<std::int64_t> eastern_instant(const CivilDate& day, seconds time_of_day) {
    const date::time_zone* zone = eastern_zone();
    if (!zone) return std::nullopt;
    const date::year_month_day ymd{date::year{day.year}, date::month{day.month}, date::day{day.day}};
    // Rejects dates that do not exist, such as 30 February, before any arithmetic is done with
    // them.
    if (!ymd.ok()) return std::nullopt;
    try {
        const date::local_seconds local = date::local_days{ymd} + time_of_day;
        const date::local_info info = zone->get_info(local);
        // A local time skipped when the clocks go forward has no instant.
        if (info.result == date::local_info::nonexistent) return std::nullopt;
        // For an ambiguous local time the first offset gives the earlier instant.
        const date::sys_seconds instant{local.time_since_epoch() - info.first.offset};
        // Eastern offsets are negative, so subtracting one moves forward: midnight at -5 h is
        // 05:00 UTC.
        return duration_cast<milliseconds>(instant.time_since_epoch()).count();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The calendar date of the machine's local time zone (TZ honoured).
std::optional<CivilDate> local_date(std::int64_t epoch_ms) {
    // Rounds down rather than towards zero, so -1 ms belongs to the last second of 1969.
    const auto whole_seconds = static_cast<std::time_t>(floor<seconds>(milliseconds{epoch_ms}).count());
    std::tm local{};
    if (!localtime_r(&whole_seconds, &local)) return std::nullopt;
    return CivilDate{local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday)};
}

}  // namespace

std::optional<std::int64_t> eastern_start_of_day(const CivilDate& date) { return eastern_instant(date, seconds{0}); }

std::optional<std::int64_t> eastern_end_of_day(const CivilDate& date) {
    // Starts from the wall clock instead of adding 24 hours to midnight, so days of 23 or 25 hours
    // end correctly. The 999 added below reaches the last millisecond.
    const auto instant = eastern_instant(date, hours{23} + minutes{59} + seconds{59});
    if (!instant) return std::nullopt;
    return *instant + 999;
}

std::optional<CivilDate> eastern_date(std::int64_t epoch_ms) {
    const date::time_zone* zone = eastern_zone();
    if (!zone || !in_library_range(epoch_ms)) return std::nullopt;
    try {
        const auto local = zone->to_local(date::sys_time<milliseconds>{milliseconds{epoch_ms}});
        const date::year_month_day ymd{date::floor<date::days>(local)};
        return CivilDate{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                         static_cast<unsigned>(ymd.day())};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string eastern_datetime_text(std::int64_t epoch_ms) {
    const date::time_zone* zone = eastern_zone();
    if (!zone || !in_library_range(epoch_ms)) return {};
    try {
        const date::sys_time<milliseconds> instant{milliseconds{epoch_ms}};
        const auto whole = date::floor<seconds>(instant);
        // Whole seconds are formatted at second precision, giving "09:30:00"; a milliseconds value
        // would always print a fraction, as in "09:30:00.250".
        if (whole == instant) return date::format("%Y-%m-%d %H:%M:%S", date::make_zoned(zone, whole));
        return date::format("%Y-%m-%d %H:%M:%S", date::make_zoned(zone, instant));
    } catch (const std::exception&) {
        return {};
    }
}

std::optional<CivilDate> today(std::int64_t now_ms) {
    // West of New York the Eastern date turns in the local evening, when the new
    // Eastern day holds nothing yet; east of it the local date turns first. The
    // earlier of the two is the trading day the user is looking at.
    const auto eastern = eastern_date(now_ms);
    const auto local = local_date(now_ms);
    // If only one date could be found, it is used alone.
    if (!eastern || !local) return eastern ? eastern : local;
    const auto key = [](const CivilDate& d) { return std::tuple{d.year, d.month, d.day}; };
    // At 21:30 on the 4th in Los Angeles it is 00:30 on the 5th in New York, and the 4th is
    // chosen.
    return key(*local) < key(*eastern) ? local : eastern;
}

std::optional<std::int64_t> eastern_midnight_today(std::int64_t now_ms) {
    const auto day = today(now_ms);
    if (!day) return std::nullopt;
    return eastern_start_of_day(*day);
}

}  // namespace zelkora
