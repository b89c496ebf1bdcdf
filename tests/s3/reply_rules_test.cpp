/*
 * Checks the reply rules: which failures are worth another attempt, how long to wait before it,
 * and how the service's dates and the clock difference to it are read and printed.
 */
#include "s3/reply_rules.h"

#include <gtest/gtest.h>

namespace kestrune::s3 {
namespace {

TEST(ReplyRules, WhatIsWorthAnotherAttempt) {
  struct Case {
    int status;
    const char* code;
    int socket_error;
    bool transient;
  } cases[] = {
      {0, "", 10061, true},     // refused connection
      {0, "", 10054, true},     // reset
      {0, "", 10060, true},     // time-out
      {0, "", 11001, true},     // name not found (a line going down)
      {0, "", 10091, false},    // a certificate refused
      {0, "", 10053, false},    // cut on purpose
      {500, "InternalError", 0, true},
      {502, "", 0, true},
      {503, "SlowDown", 0, true},
      {504, "", 0, true},
      {400, "RequestTimeout", 0, true},
      {400, "BadDigest", 0, true},
      {400, "XAmzContentSHA256Mismatch", 0, true},
      {403, "AccessDenied", 0, false},
      {403, "SignatureDoesNotMatch", 0, false},
      {404, "NoSuchBucket", 0, false},
      {307, "", 0, false},
  };
  for (const Case& c : cases) {
    // When the status is 0 the socket error alone decides. Otherwise 5xx and the listed 400 codes
    // are transient, and refusals, missing buckets and redirects are not.
    EXPECT_EQ(IsTransient(c.status, c.code, c.socket_error), c.transient) << c.status << " " << c.code << " " << c.socket_error;
  }
}

TEST(ReplyRules, FullJitterUnderTheCeilingAndRetryAfterHonoured) {
  using std::chrono::milliseconds;
  // The wait is the random fraction times 1000 ms, doubled for each attempt, with the base capped
  // at 20 s. So 0.999 × 2000 gives 1998, and attempt 10 gives 0.5 × 20000.
  EXPECT_EQ(RetryDelay(1, 0.5, -1), milliseconds(500));
  EXPECT_EQ(RetryDelay(2, 0.999, -1), milliseconds(1998));
  EXPECT_EQ(RetryDelay(3, 0.25, -1), milliseconds(1000));
  EXPECT_EQ(RetryDelay(10, 0.5, -1), milliseconds(10000)) << "at most 20 s";
  // A Retry-After in seconds replaces the jitter and is capped at 120 s. Only a plain number is
  // read; an HTTP date gives -1.
  EXPECT_EQ(RetryDelay(1, 0.0, 3), milliseconds(3000)) << "Retry-After: 3";
  EXPECT_EQ(RetryDelay(1, 0.0, 100000), milliseconds(120000)) << "capped";
  EXPECT_EQ(ParseRetryAfter(" 7 "), 7);
  EXPECT_EQ(ParseRetryAfter("Wed, 21 Oct 2015 07:28:00 GMT"), -1);
}

TEST(ReplyRules, TheServicesTime) {
  EXPECT_EQ(ParseIsoTime("2026-12-13T08:30:00Z"), 1797150600);
  EXPECT_EQ(ParseIsoTime("2026-12-13T08:30:00.000Z"), 1797150600);
  EXPECT_EQ(ParseHttpDate("Sun, 13 Dec 2026 08:30:00 GMT"), 1797150600);
  EXPECT_FALSE(ParseIsoTime("2026-13-13T08:30:00Z"));
  EXPECT_FALSE(ParseHttpDate("Sun, 13 Dec 2026 08:30:00 +0100"));
  // Once the skew reaches an hour the seconds are dropped and the minutes padded to two digits. A
  // negative skew prints only its size.
  EXPECT_EQ(SkewText(2 * 3600 + 3 * 60 + 5), "2 h 03 min");
  EXPECT_EQ(SkewText(-45), "45 s");
}

}  // namespace
}  // namespace kestrune::s3
