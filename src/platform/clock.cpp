/*
 * Converts Unix seconds into a local calendar time and back, formats such times as day/month/year
 * text, checks dates and times, and shifts a calendar time by minutes or seconds through a day
 * count that runs from 0001-01-01. LocalTimeFromUnix records the zone's offset from UTC, and
 * UnixSeconds subtracts it again. AddMinutes and AddSeconds copy the input, so they move the clock
 * reading but keep its offset and zone.
 */
#include "platform/clock.h"

#include "platform/text.h"

namespace kestrune {

using text::ZeroPad;

LocalTime LocalTimeFromUnix(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
  // The C runtime of Windows has no tm_gmtoff: the offset is how far the
  // local calendar time, read as UTC, lies from the moment itself.
  const long gmtoff = static_cast<long>(_mkgmtime(&tm) - t);
#else
  localtime_r(&t, &tm);
  const long gmtoff = tm.tm_gmtoff;
#endif
  LocalTime lt;
  lt.year = tm.tm_year + 1900;
  lt.month = tm.tm_mon + 1;
  lt.day = tm.tm_mday;
  lt.hour = tm.tm_hour;
  lt.minute = tm.tm_min;
  // A leap second can give tm_sec 60; it is held to 59, which IsValidTime accepts.
  lt.second = tm.tm_sec > 59 ? 59 : tm.tm_sec;
  lt.weekday = tm.tm_wday;
  lt.utc_offset_minutes = static_cast<int>(gmtoff / 60);
  return lt;
}

// The biases count minutes the other way from utc_offset_minutes, so their sum is negated: bias
// 300 with daylight_bias -60 in daylight gives -240. Any other state adds neither extra bias.
int OffsetFromBias(int bias, int standard_bias, int daylight_bias, ZoneState state) {
  int total = bias;
  if (state == ZoneState::kDaylight) total += daylight_bias;
  if (state == ZoneState::kStandard) total += standard_bias;
  return -total;
}

std::string FormatShortDate(const LocalTime& t) {
  return ZeroPad(t.day, 2) + "/" + ZeroPad(t.month, 2) + "/" + ZeroPad(t.year, 4);
}

std::string FormatLogTimestamp(const LocalTime& t) {
  return FormatShortDate(t) + " " + ZeroPad(t.hour, 2) + ":" + ZeroPad(t.minute, 2) + ":" +
         ZeroPad(t.second, 2);
}

std::string FormatDefaultDateTime(const LocalTime& t) {
  std::string out = FormatShortDate(t);
  // At exact midnight only the date is shown, and the hour is never zero-padded.
  if (t.hour != 0 || t.minute != 0 || t.second != 0) {
    out += " " + std::to_string(t.hour) + ":" + ZeroPad(t.minute, 2) + ":" + ZeroPad(t.second, 2);
  }
  return out;
}

bool IsValidDate(int year, int month, int day) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int max = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  return day <= max;
}

bool IsValidTime(int hour, int minute, int second) {
  return hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second < 60;
}

long long DayNumber(int year, int month, int day) {
  // Days from civil (proleptic Gregorian), shifted so that 0001-01-01 is 0.
  long long y = year - (month <= 2 ? 1 : 0);
  // Truncating division matches floor division only for y >= 0, which every year from 1 upwards
  // gives.
  long long era = y / 400;
  long long yoe = y - era * 400;
  long long mp = (month + 9) % 12;
  long long doy = (153 * mp + 2) / 5 + day - 1;
  long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 306;
}

LocalTime AddMinutes(const LocalTime& t, long long minutes) {
  long long total = (DayNumber(t.year, t.month, t.day) * 24 + t.hour) * 60 + t.minute + minutes;
  long long days = total / 1440;
  long long rem = total % 1440;
  // This makes the division floor for a negative total: -1 gives days 0 and rem -1, which become
  // days -1 and rem 1439, the last minute of the day before.
  if (rem < 0) {
    rem += 1440;
    --days;
  }
  // Civil from days (inverse of DayNumber).
  long long z = days + 306;
  long long era = z / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  LocalTime out = t;
  out.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  out.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  out.year = static_cast<int>(yoe + era * 400 + (out.month <= 2 ? 1 : 0));
  out.hour = static_cast<int>(rem / 60);
  out.minute = static_cast<int>(rem % 60);
  // 0001-01-01 was a Monday.
  out.weekday = static_cast<int>(((days % 7) + 7 + 1) % 7);
  return out;
}

LocalTime AddSeconds(const LocalTime& t, long long seconds) {
  long long total = t.second + seconds;
  long long minutes = total / 60;
  long long rest = total % 60;
  // As in AddMinutes: second 10 plus -15 gives total -5, which becomes minutes -1 and rest 55.
  if (rest < 0) {
    rest += 60;
    --minutes;
  }
  LocalTime out = AddMinutes(t, minutes);
  out.second = static_cast<int>(rest);
  return out;
}

long long UnixSeconds(const LocalTime& t) {
  long long days = DayNumber(t.year, t.month, t.day) - DayNumber(1970, 1, 1);
  // Subtracting the offset turns local time into UTC: 10:00 local with an offset of 60 counts as
  // 09:00 UTC.
  return ((days * 24 + t.hour) * 60 + t.minute - t.utc_offset_minutes) * 60 + t.second;
}

}  // namespace kestrune
