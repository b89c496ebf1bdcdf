// Local calendar time and the regional date formats of the target systems
// (short date "dd/MM/yyyy", long time "H:mm:ss", separators "/" and ":").
// Everything here but LocalTimeFromUnix is pure.
#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace kestrune {

struct LocalTime {
  int year = 1970;
  int month = 1;   // 1..12
  int day = 1;     // 1..31
  int hour = 0;    // 0..23
  int minute = 0;
  int second = 0;
  int weekday = 4;  // 0 = Sunday
  int utc_offset_minutes = 0;  // east of UTC positive
};

// The host's local time at `t`, with its offset from UTC in force then.
LocalTime LocalTimeFromUnix(std::time_t t);

// Windows-style time-zone state: the offset is the negated bias, where the
// bias includes the daylight or standard bias when that state is in force.
enum class ZoneState { kUnknown, kStandard, kDaylight };
int OffsetFromBias(int bias, int standard_bias, int daylight_bias, ZoneState state);

// "dd/mm/yyyy hh:MM:ss": the run log's timestamp.
std::string FormatLogTimestamp(const LocalTime& t);
// "dd/MM/yyyy": the regional short date.
std::string FormatShortDate(const LocalTime& t);
// Regional short date, then a blank and "H:mm:ss" unless the time is midnight.
std::string FormatDefaultDateTime(const LocalTime& t);

// A valid Gregorian date (years 1..9999) and time of day.
bool IsValidDate(int year, int month, int day);
bool IsValidTime(int hour, int minute, int second);

// Days since 0001-01-01 of a valid date; used to compare and shift dates.
long long DayNumber(int year, int month, int day);
// The calendar time `minutes` later (earlier when negative) than `t`; weekday is recomputed.
LocalTime AddMinutes(const LocalTime& t, long long minutes);
// The same, `seconds` later (earlier when negative).
LocalTime AddSeconds(const LocalTime& t, long long seconds);
// Seconds since 1970-01-01 00:00:00 UTC of a calendar time and its offset.
long long UnixSeconds(const LocalTime& t);

}  // namespace kestrune
