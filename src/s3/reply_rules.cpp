/*
 * Reads what a reply says beyond success: whether a failure may pass, how long to wait before the
 * next try, the service's time from either date form, and an ETag without quotes. Both time
 * parsers check fixed character positions, then go through Seconds, which refuses impossible dates
 * before converting. Nothing here keeps state.
 */
#include "s3/reply_rules.h"

#include <algorithm>
#include <cstdlib>

#include "platform/clock.h"
#include "platform/text.h"

namespace kestrune::s3 {

namespace {

// Reads `count` decimal digits of `s` from `at`; false when they run past the end or any is not a
// digit, and `value` is then not to be used.
bool Digits(const std::string& s, size_t at, size_t count, int& value) {
  if (at + count > s.size()) return false;
  value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// The fields are checked before converting, so "2026-02-30" or hour 24 gives nothing rather than a
// date rolled over.
std::optional<long long> Seconds(int year, int month, int day, int hour, int minute, int second) {
  if (!IsValidDate(year, month, day) || !IsValidTime(hour, minute, second)) return std::nullopt;
  return UnixSeconds(LocalTime{year, month, day, hour, minute, second, 0, 0});
}

}  // namespace

bool IsTransient(int status, const std::string& code, int socket_error) {
  // Status 0 means no reply at all; every socket failure then passes except those two, which a
  // retry would not change.
  if (status == 0) return socket_error != 10091 && socket_error != 10053;
  if (status == 500 || status == 502 || status == 503 || status == 504) return true;
  // Codes count whatever the status, so a 400 carrying RequestTimeout is retried.
  for (const char* passing : {"SlowDown", "RequestTimeout", "InternalError", "ServiceUnavailable", "BadDigest",
                              "XAmzContentSHA256Mismatch"}) {
    if (code == passing) return true;
  }
  return false;
}

std::chrono::milliseconds RetryDelay(int retry, double unit_random, int retry_after_seconds) {
  // The shift is capped at 20 before the cap of 20000 ms, so a large retry number cannot overflow:
  // retry 1 gives 1000, retry 3 gives 4000, retry 6 would give 32000 and is held at 20000.
  long long ceiling_ms = std::min<long long>(20000, 1000LL << std::min(retry - 1, 20));
  long long jitter = static_cast<long long>(unit_random * static_cast<double>(ceiling_ms));
  long long asked = retry_after_seconds < 0 ? 0 : std::min(retry_after_seconds, 120) * 1000LL;
  // E.g. retry 3 with unit_random 0.5 gives 2000 ms; a Retry-After of 5 raises it to 5000, and one
  // of 300 counts as 120000.
  return std::chrono::milliseconds(std::max(jitter, asked));
}

int ParseRetryAfter(const std::string& value) {
  std::string v = text::Trim(value);
  // At most 9 digits, so stoi stays within int; the HTTP-date form of Retry-After, signs and
  // blanks give -1.
  if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoi(v);
}

std::optional<long long> ParseIsoTime(const std::string& raw) {
  std::string s = text::Trim(raw);
  int year, month, day, hour, minute, second;
  // Fixed positions of "2026-12-13T08:30:00Z"; whatever lies between the seconds and the final Z
  // is not read, so "08:30:00.250Z" gives whole seconds.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' ||
      !Digits(s, 0, 4, year) || !Digits(s, 5, 2, month) || !Digits(s, 8, 2, day) || !Digits(s, 11, 2, hour) ||
      !Digits(s, 14, 2, minute) || !Digits(s, 17, 2, second) || s.back() != 'Z') {
    return std::nullopt;
  }
  return Seconds(year, month, day, hour, minute, second);
}

std::optional<long long> ParseHttpDate(const std::string& raw) {
  // "Sun, 13 Dec 2026 08:30:00 GMT"
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string s = text::Trim(raw);
  size_t comma = s.find(", ");
  if (comma == std::string::npos) return std::nullopt;
  // The weekday before ", " is dropped unchecked, leaving "13 Dec 2026 08:30:00 GMT", which must
  // be exactly 24 characters since the tail must be " GMT".
  s = s.substr(comma + 2);
  int day, year, hour, minute, second;
  if (s.size() < 24 || !Digits(s, 0, 2, day) || s[2] != ' ' || s[6] != ' ' || !Digits(s, 7, 4, year) ||
      s[11] != ' ' || !Digits(s, 12, 2, hour) || s[14] != ':' || !Digits(s, 15, 2, minute) || s[17] != ':' ||
      !Digits(s, 18, 2, second) || s.substr(20) != " GMT") {
    return std::nullopt;
  }
  // The month name at positions 3 to 5 must match one of the twelve exactly, letter case included.
  std::string name = s.substr(3, 3);
  int month = 0;
  for (int i = 0; i < 12; ++i) {
    if (name == kMonths[i]) month = i + 1;
  }
  if (month == 0) return std::nullopt;
  return Seconds(year, month, day, hour, minute, second);
}

std::string UnquotedETag(std::string etag) {
  // Trimmed before unquoting, so a padded quoted ETag gives its bare text; only one enclosing pair
  // goes, and a lone quote stays.
  etag = text::Trim(etag);
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"')
    etag = etag.substr(1, etag.size() - 2);
  return etag;
}

std::string SkewText(long long seconds) {
  // The sign is dropped; e.g. -7380 gives 123 minutes, "2 h 03 min", 3599 gives "59 min", 45 gives
  // "45 s".
  long long s = std::llabs(seconds);
  if (s < 60) return std::to_string(s) + " s";
  long long minutes = s / 60;
  if (minutes < 60) return std::to_string(minutes) + " min";
  return std::to_string(minutes / 60) + " h " + text::ZeroPad(minutes % 60, 2) + " min";
}

}  // namespace kestrune::s3
